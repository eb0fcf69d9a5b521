/*
 * Checks host-side pieces: the greet command's argument checks, which links the opener plugin
 * accepts and passes to its launcher, and buildOnContextThread. That last group verifies the
 * builder runs on another thread with at least kContextThreadStack bytes of stack, yields the
 * expected window defaults and command set, and rethrows a builder failure in the caller.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "AppContext.h"
#include "Brotli.h"
#include "Commands.h"

using namespace vantor::host;

TEST(Greet, EmbedsTheNameAndRejectsBadArguments) {
  auto commands = nativeCommands();
  ASSERT_EQ(commands.count("greet"), 1u);
  nlohmann::json reply = commands["greet"]({{"name", "Ada"}});
  ASSERT_TRUE(reply.is_string());
  EXPECT_NE(reply.get<std::string>().find("Ada"), std::string::npos);
  // Both a missing name and a non-string name must throw CommandError.
  EXPECT_THROW(commands["greet"](nlohmann::json::object()), CommandError);
  EXPECT_THROW(commands["greet"]({{"name", 5}}), CommandError);
}

TEST(LinkOpener, AcceptsOnlyWebMailAndTelephoneLinks) {
  struct Case {
    const char* path;
    bool ok;
  };
  // Only lowercase http, https, mailto and tel prefixes followed by enough text pass; a leading
  // space, an uppercase scheme, an empty string and file or javascript links fail.
  const std::vector<Case> cases = {
      {"https://example.com", true},   {"http://a.b/c?d", true},
      {"mailto:ada@example.com", true}, {"tel:123456", true},
      {"https://", false},             {"https://x", false},  // needs one more character
      {"https:///etc/passwd", false},  {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},  {"ftp://example.com", false},
      {"mailto:", false},              {"tel:+41", false},
      {" https://example.com", false}, {"HTTPS://EXAMPLE.COM", false},
      {"", false},                     {"https://-rf /", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isOpenableLink(c.path), c.ok) << c.path;
}

TEST(LinkOpener, OpensThroughTheLauncherOnlyWhenAllowed) {
  std::vector<std::string> opened;
  Plugin opener = linkOpenerPlugin([&](const std::string& uri) { opened.push_back(uri); });
  EXPECT_EQ(opener.name, "opener");
  EXPECT_NE(opener.pageScript.find("_blank"), std::string::npos);
  auto& open = opener.commands.at("open");
  open({{"path", "https://example.com/a"}});
  EXPECT_THROW(open({{"path", "file:///etc/passwd"}}), CommandError);
  EXPECT_THROW(open(nlohmann::json::object()), CommandError);
  // Only the allowed link reaches the launcher; the rejected calls throw before it is invoked.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a"});
}

TEST(AppContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::vector<uint8_t> page = {'<', 'h', 't', 'm', 'l', '>'};
  std::vector<uint8_t> stream = vantor::assets::brotliEncode(page, 11);
  vantor::assets::AssetTable table({{"/index.html", stream, page.size()}});
  AppBuilder builder;
  builder.plugin(linkOpenerPlugin([](const std::string&) {}));
  builder.commands(nativeCommands());
  pthread_t caller = pthread_self();
  std::size_t stackSize = 0;
  bool otherThread = false;
  AppContext ctx = buildOnContextThread([&] {
    pthread_attr_t attr;
    // pthread_getattr_np is a glibc extension that reads the attributes of the running thread,
    // here used for its stack size.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stackSize);
    pthread_attr_destroy(&attr);
    otherThread = !pthread_equal(caller, pthread_self());
    return builder.build(table, "Demo Project");
  });
  EXPECT_TRUE(otherThread);
  EXPECT_GE(stackSize, kContextThreadStack);
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.title, "Demo Project");
  EXPECT_EQ(ctx.window.url, "index.html");
  EXPECT_EQ(ctx.window.width, 1280.0);
  EXPECT_EQ(ctx.window.height, 720.0);
  EXPECT_EQ(ctx.version, "1.0.0");
  EXPECT_TRUE(ctx.identifier.ends_with(".player"));
  EXPECT_NE(ctx.findCommand("greet"), nullptr);
  // Plugin commands are found as "plugin:<plugin name>|<command>"; names that were never
  // registered give nullptr.
  EXPECT_NE(ctx.findCommand("plugin:opener|open"), nullptr);
  EXPECT_EQ(ctx.findCommand("plugin:opener|close"), nullptr);
  EXPECT_EQ(ctx.findCommand("shell|execute"), nullptr);
}

TEST(AppContext, FailuresOnTheContextThreadReachTheCaller) {
  AppBuilder builder;
  // Building from an empty table throws std::runtime_error on the context thread, and the
  // exception must reach this thread for EXPECT_THROW to see it.
  EXPECT_THROW(buildOnContextThread([&] { return builder.build({}, "x"); }), std::runtime_error);
}
