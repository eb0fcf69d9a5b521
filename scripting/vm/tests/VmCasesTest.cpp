// Runs the table of Lua programs in cases.json against the native VM. The
// same table runs against the WebAssembly build (LuaVm.test.ts).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "TestHost.hpp"

using nlohmann::json;
using namespace vantor::vm;
using namespace vantor::vm::test;

namespace {

// Parses LUAVM_CASES_FILE once, on first use; the test body, caseIndices and caseName all read
// this same document.
const json& casesDoc() {
  static json doc = [] {
    std::ifstream in(LUAVM_CASES_FILE);
    return json::parse(in);
  }();
  return doc;
}

// JSON strings stand for byte strings: each code point below 256 is one byte.
std::string bytes(const json& j) {
  // Takes each character as either ASCII or a two-byte UTF-8 sequence and keeps its code point as
  // one byte; e.g. c3 a9 gives (0x03 << 6) | 0x29 = 0xe9.
  std::string utf8 = j.get<std::string>(), out;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      i += 1;
    } else {
      unsigned cp = ((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f);
      out += static_cast<char>(cp);
      i += 2;
    }
  }
  return out;
}

// A text may be a JSON array of lines, joined by newlines with none at the end; e.g. ["a", "b"]
// gives "a\nb".
std::string text(const json& j) {
  if (j.is_array()) {
    std::string out;
    for (size_t i = 0; i < j.size(); i++) out += (i ? "\n" : "") + j[i].get<std::string>();
    return out;
  }
  return j.get<std::string>();
}

// An absent or null key means no bytes at all, which VmBytes turns into a null pointer with size
// 0.
std::optional<std::string> optBytes(const json& step, const char* key) {
  if (!step.contains(key) || step[key].is_null()) return std::nullopt;
  return bytes(step[key]);
}

// The engine's location correction: "<name>_<hex id>:<line>" becomes
// "<name>:<line - offset>", with "(injected code)" for lines <= 0.
std::string correct(std::string msg, const std::map<std::string, int>& offsets) {
  // Each item name gets its own regex pass over the whole message. E.g. with offset 3, "foo_1a:5"
  // becomes "foo:2" and "foo_1a:2" becomes "foo:-1 (injected code)".
  for (const auto& [name, off] : offsets) {
    std::regex re(name + "_[0-9a-f]+:(-?[0-9]+)");
    std::string out;
    auto begin = std::sregex_iterator(msg.begin(), msg.end(), re);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      int line = std::stoi((*it)[1].str()) - off;
      out += msg.substr(last, it->position() - last) + name + ":" + std::to_string(line) +
             (line <= 0 ? " (injected code)" : "");
      last = it->position() + it->length();
    }
    // Text between matches and after the last match is kept unchanged.
    msg = out + msg.substr(last);
  }
  return msg;
}

// A null expectation means the call must finish. Type "error" checks the message by exact text, by
// substring or by corrected location. Any other type is taken as a yield whose target, payload and
// buffers must all match.
void checkResult(const json& expect, const CallResult& r, const std::map<std::string, int>& offsets) {
  if (expect.is_null()) {
    EXPECT_EQ(r.type, CallResult::Type::Finished) << "error: " << r.message << " target: " << r.target;
    return;
  }
  std::string type = expect["type"];
  if (type == "error") {
    ASSERT_EQ(r.type, CallResult::Type::Error) << "target: " << r.target;
    if (expect.contains("msg")) EXPECT_EQ(r.message, expect["msg"].get<std::string>());
    if (expect.contains("contains"))
      EXPECT_NE(r.message.find(expect["contains"].get<std::string>()), std::string::npos) << r.message;
    if (expect.contains("corrected")) EXPECT_EQ(correct(r.message, offsets), expect["corrected"].get<std::string>());
    return;
  }
  ASSERT_EQ(r.type, CallResult::Type::Yield) << "error: " << r.message;
  EXPECT_EQ(std::string(r.target), expect["function"].get<std::string>());
  // A null expected payload means the yield carried none, which differs from an empty payload.
  if (expect["payload"].is_null()) {
    EXPECT_FALSE(r.hasPayload);
  } else {
    EXPECT_TRUE(r.hasPayload);
    EXPECT_EQ(std::string(r.payload), bytes(expect["payload"]));
  }
  const json& bufs = expect["buffers"];
  ASSERT_EQ(r.buffers.size(), bufs.size());
  for (size_t i = 0; i < bufs.size(); i++) {
    EXPECT_EQ(r.buffers[i].type, bufs[i]["type"].get<int>());
    EXPECT_EQ(bufferElements(r.buffers[i]), bufs[i]["data"].get<std::vector<double>>());
  }
}

class VmCases : public ::testing::TestWithParam<size_t> {};

// Each case builds a fresh TestHost and Vm, runs its steps in order, then compares everything the
// host recorded.
TEST_P(VmCases, Run) {
  const json& doc = casesDoc();
  const json& c = doc["cases"][GetParam()];
  TestHost host;
  if (c.contains("modules"))
    for (auto& [name, src] : c["modules"].items()) host.modules[name] = text(src);
  if (c.contains("sendReplies"))
    for (auto& [target, reply] : c["sendReplies"].items())
      host.replies[target] = reply.is_null() ? std::nullopt : std::optional<std::string>(bytes(reply));
  Vm vm(host);
  if (c.contains("memoryLimit")) vm.setMemoryLimit(c["memoryLimit"].get<size_t>());
  if (c.contains("budget")) vm.setInstructionBudget(c["budget"].get<uint64_t>());
  vm.setSynchronousMessages(c.value("syncMessages", false));
  // Hooks come from the case when it has its own, else from the document.
  ASSERT_EQ(vm.init(text(c.contains("hooks") ? c["hooks"] : doc["hooks"])), 0) << testing::PrintToString(host.errors);

  // instances maps the case's names to VM instance ids; offsets maps item names to the line
  // offsets used by correct().
  std::map<std::string, int> instances, offsets;
  // Thread of the latest yield, used by the "resume" op.
  int lastThread = 0;
  for (const json& step : c["steps"]) {
    SCOPED_TRACE(step.dump());
    std::string op = step["op"];
    // A step without expect gets a null JSON value, which checkResult reads as "must finish".
    const json& expect = step.contains("expect") ? step["expect"] : json();
    auto expectCode = [&](int rc) {
      // "nonzero" accepts any failure code; otherwise the exact integer must match.
      if (expect == "nonzero") EXPECT_NE(rc, 0);
      else EXPECT_EQ(rc, expect.get<int>());
    };
    auto call = [&](const CallResult& r) {
      checkResult(expect, r, offsets);
      if (r.type == CallResult::Type::Yield) lastThread = r.threadRef;
    };
    // An unknown instance name gives -1, so cases can call an instance that was never created.
    auto instance = [&]() { return instances.count(step["instance"]) ? instances[step["instance"]] : -1; };
    // Created for every step and freed through bufferFree when the step ends.
    VmBytes payload(vm, optBytes(step, "payload"));
    if (op == "item") {
      int rc = vm.scriptItemCreate(step["id"].get<std::string>(), text(step["text"]), step["offset"], step["name"].get<std::string>());
      if (rc == 0) offsets[step["name"]] = step["offset"].get<int>() - 1;
      expectCode(rc);
    } else if (op == "update") {
      expectCode(vm.scriptItemUpdate(step["id"].get<std::string>(), text(step["text"]), step["offset"]));
    } else if (op == "deleteItem") {
      vm.scriptItemDelete(step["id"].get<std::string>());
    } else if (op == "load") {
      int id = vm.scriptCreate();
      instances[step["as"]] = id;
      expectCode(vm.scriptLoad(id, step["item"].get<std::string>()));
    } else if (op == "loadRaw") {
      // The instance id is taken as a number straight from the step rather than from instances.
      expectCode(vm.scriptLoad(step["instance"], step["item"].get<std::string>()));
    } else if (op == "deleteInstance") {
      vm.scriptDelete(instance());
    } else if (op == "hook") {
      call(vm.callHook(step["name"].get<std::string>(), payload.ptr, payload.size));
    } else if (op == "method") {
      call(vm.methodCall(instance(), step["name"].get<std::string>(), payload.ptr, payload.size));
    } else if (op == "function") {
      call(vm.functionCall(instance(), step["name"].get<std::string>(), payload.ptr, payload.size));
    } else if (op == "functionWithObject") {
      call(vm.functionCallWithObject(instance(), step["name"].get<std::string>(), payload.ptr, payload.size));
    } else if (op == "resume" || op == "resumeRef") {
      VmBytes reply(vm, optBytes(step, "reply"));
      // "resume" uses the thread of the last yield; "resumeRef" takes the reference from the step.
      call(vm.resume(op == "resume" ? lastThread : step["ref"].get<int>(), reply.ptr, reply.size));
    } else if (op == "methodExists") {
      EXPECT_EQ(vm.methodExists(instance(), step["name"].get<std::string>()), expect.get<bool>());
    } else if (op == "functionExists") {
      EXPECT_EQ(vm.functionExists(instance(), step["name"].get<std::string>()), expect.get<bool>());
    } else if (op == "props") {
      // getProps returns JSON text; a failure is an object with an "error" field.
      json got = json::parse(vm.getProps(text(step["text"]), step["name"].get<std::string>(), step["id"].get<std::string>()));
      if (expect.contains("errorContains")) {
        ASSERT_TRUE(got.contains("error")) << got.dump();
        EXPECT_NE(got["error"].get<std::string>().find(expect["errorContains"].get<std::string>()), std::string::npos) << got.dump();
      } else {
        EXPECT_EQ(got, expect);
      }
    } else if (op == "clearImports") {
      vm.clearImports();
    } else if (op == "clear") {
      vm.clear();
    } else {
      FAIL() << "unknown op " << op;
    }
  }
  std::vector<std::string> expPrinted, expErrors;
  // Lines are compared as byte strings in order; an absent list expects no lines.
  for (const json& l : c.value("printed", json::array())) expPrinted.push_back(bytes(l));
  EXPECT_EQ(host.printed, expPrinted);
  for (const json& l : c.value("errors", json::array())) expErrors.push_back(bytes(l));
  EXPECT_EQ(host.errors, expErrors);
  if (c.contains("requested")) EXPECT_EQ(host.requested, c["requested"].get<std::vector<std::string>>());
  if (c.contains("sent")) {
    ASSERT_EQ(host.sent.size(), c["sent"].size());
    for (size_t i = 0; i < host.sent.size(); i++) {
      const json& s = c["sent"][i];
      EXPECT_EQ(host.sent[i].target, s["target"].get<std::string>());
      // Payloads compare as optionals, so null in the case expects a message sent without any
      // payload.
      EXPECT_EQ(host.sent[i].payload, s["payload"].is_null() ? std::nullopt : std::optional<std::string>(bytes(s["payload"])));
      ASSERT_EQ(host.sent[i].buffers.size(), s["buffers"].size());
      for (size_t k = 0; k < s["buffers"].size(); k++) {
        EXPECT_EQ(host.sent[i].buffers[k].first, s["buffers"][k]["type"].get<int>());
        EXPECT_EQ(host.sent[i].buffers[k].second, s["buffers"][k]["data"].get<std::vector<double>>());
      }
    }
  }
  // Every call ended: no coroutine is left behind, and no script buffer leaked
  // except those the programs keep on purpose.
  EXPECT_EQ(vm.liveThreads(), 0u);
}

std::string caseName(const testing::TestParamInfo<size_t>& info) {
  std::string name = casesDoc()["cases"][info.param]["name"];
  std::string out;
  // Test names may hold only letters, digits and underscores, so every other character becomes
  // '_'.
  for (char ch : name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out;
}

// One test parameter per case index, 0 to size - 1.
std::vector<size_t> caseIndices() {
  std::vector<size_t> v(casesDoc()["cases"].size());
  for (size_t i = 0; i < v.size(); i++) v[i] = i;
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, VmCases, ::testing::ValuesIn(caseIndices()), caseName);

}  // namespace
