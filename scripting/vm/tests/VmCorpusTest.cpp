// Lua programs written elsewhere, run inside the VM (see corpus.lua): the
// Debian packages lua-unit, lua-dkjson and lua-messagepack provide them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "TestHost.hpp"

using namespace vantor::vm;
using namespace vantor::vm::test;

namespace {

// The five paths are fixed install locations of the Debian packages; SetUp skips every test when
// any one of them is absent. MessagePack is read from the 5.3 tree, the others from 5.4.
const char* kLuaunit = "/usr/share/lua/5.4/luaunit.lua";
const char* kLuaunitTests = "/usr/share/doc/lua-unit/examples/test_luaunit.lua";
const char* kDkjson = "/usr/share/lua/5.4/dkjson.lua";
const char* kDkjsonTests = "/usr/share/doc/lua-dkjson/examples/jsontest.lua";
const char* kMessagePack = "/usr/share/lua/5.3/MessagePack.lua";

// The stream's failure is not checked, so a file that cannot be opened reads as an empty string;
// SetUp checks that each file exists before reading it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CorpusHost : public TestHost {
 public:
  // Answers "corpus.text" with the text of an example program: the payload "jsontest.lua" gets the
  // dkjson tests, and any other payload gets the luaunit tests. Other targets, and "corpus.text"
  // without a payload, fall through to TestHost.
  SendStatus sendMessage(std::string_view target, const std::string_view* payload, std::span<const BufferView> buffers,
                         std::string& reply) override {
    if (target == "corpus.text" && payload) {
      std::string name(*payload);
      reply = readFile(name == "jsontest.lua" ? kDkjsonTests : kLuaunitTests);
      return SendStatus::Reply;
    }
    return TestHost::sendMessage(target, payload, buffers, reply);
  }
};

class VmCorpus : public ::testing::Test {
 protected:
  // The three libraries are placed in host.modules before vm.init runs corpus.lua. A nonzero init
  // result fails the fixture and prints the errors the host collected.
  void SetUp() override {
    for (const char* f : {kLuaunit, kLuaunitTests, kDkjson, kDkjsonTests, kMessagePack})
      if (!std::filesystem::exists(f)) GTEST_SKIP() << f << " is missing (Debian packages lua-unit, lua-dkjson, lua-messagepack)";
    host.modules["luaunit"] = readFile(kLuaunit);
    host.modules["dkjson"] = readFile(kDkjson);
    host.modules["MessagePack"] = readFile(kMessagePack);
    ASSERT_EQ(vm.init(readFile(LUAVM_TESTS_DIR "/corpus.lua")), 0) << testing::PrintToString(host.errors);
  }
  // host must be declared before vm: members are constructed in declaration order, and vm takes
  // host at construction.
  CorpusHost host;
  Vm vm{host};
};

TEST_F(VmCorpus, LuaunitSelfTestPasses) {
  // Each test calls one hook with no arguments and requires it to run to the end, not to yield or
  // fail.
  CallResult r = vm.callHook("__luaunit", nullptr, 0);
  ASSERT_EQ(r.type, CallResult::Type::Finished) << r.message;
  ASSERT_FALSE(host.printed.empty());
  // luaunit prints its report; the last line is ours.
  EXPECT_NE(host.printed.back().find(" 0 failed, 0 errors"), std::string::npos) << testing::PrintToString(host.printed);
  // The exact count pins the set of self-tests, so a lua-unit package with more or fewer tests
  // fails this check.
  EXPECT_NE(host.printed.back().find("luaunit: 206 run"), std::string::npos) << host.printed.back();
}

TEST_F(VmCorpus, DkjsonTestProgramReportsNothing) {
  CallResult r = vm.callHook("__dkjson", nullptr, 0);
  ASSERT_EQ(r.type, CallResult::Type::Finished) << r.message;
  std::vector<std::string> lines;
  // Table iteration order is unspecified in Lua (string hashes are seeded per
  // state), so the object of the "mixed table" line is compared by content.
  const std::string mixed = "mixed table encoded as:\t";
  for (const std::string& l : host.printed) {
    // The locale notice depends on which locales the machine has installed, so it is dropped
    // before comparing.
    if (l.rfind("test could not switch to locale", 0) == 0) continue;
    if (l.rfind(mixed, 0) == 0) {
      // Parsing without exceptions turns text that is not JSON into a value that cannot match the
      // expected line, so bad output fails the comparison instead of throwing.
      auto o = nlohmann::json::parse(l.substr(mixed.size()), nullptr, false);  // keys sorted
      lines.push_back(mixed + o.dump());
    } else {
      lines.push_back(l);
    }
  }
  // The stock lua5.4 interpreter prints the same lines.
  std::vector<std::string> expected = {
      "sparse array (#=0) encoded as:\t{\"1000\":\"x\"}",
      "sparse array (#=1) encoded as:\t{\"1\":\"a\",\"1000\":\"x\"}",
      "mixed table encoded as:\t{\"1\":\"a\",\"5\":\"c\",\"x\":\"x\"}",
      "NaN is converted to:\t[null]",
      "+Inf is converted to:\t[null]",
      "-Inf is converted to:\t[null]",
      "dkjson: done"};
  // Comparing whole vectors also checks count and order, so an extra or missing line fails.
  EXPECT_EQ(lines, expected);
}

TEST_F(VmCorpus, NativePackerMatchesLuaMessagePack) {
  CallResult r = vm.callHook("__msgpack", nullptr, 0);
  ASSERT_EQ(r.type, CallResult::Type::Finished) << r.message;
  // The hook must print exactly one summary line; ", 0 differ" in it means that no case produced
  // bytes different from MessagePack.lua.
  ASSERT_EQ(host.printed.size(), 1u) << testing::PrintToString(host.printed);
  EXPECT_NE(host.printed[0].find(", 0 differ"), std::string::npos) << host.printed[0];
}

}  // namespace
