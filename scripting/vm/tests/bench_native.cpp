// Native half of the VM benchmark (bench/vm): the same Lua programs as the
// WebAssembly measurements, run against the native core. Prints one JSON line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "LuaVm.hpp"

using namespace vantor::vm;

namespace {

// Answers every message with the same 50-byte reply, so the timing covers only the VM's call path.
// Required modules are empty, printed lines are dropped and error lines go to stderr.
class BenchHost : public Host {
 public:
  std::string reply = std::string(50, 'r');
  SendStatus sendMessage(std::string_view, const std::string_view*, std::span<const BufferView>, std::string& out) override {
    out = reply;
    return SendStatus::Reply;
  }
  std::string requireModule(std::string_view) override { return {}; }
  void printLine(std::string_view) override {}
  void errorLine(std::string_view l) override { std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data()); }
};

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  // N is spliced into the Lua source, so every hook loops exactly the number of times that best()
  // divides by.
  constexpr int N = 400000;
  BenchHost host;
  Vm vm(host);
  std::string hooks =
      "local N = " + std::to_string(N) + "\n"
      "local payload = string.rep('p', 50)\n"
      "local abs = math.abs\n"
      "function __ccalls() for i = 1, N do abs(i) end end\n"
      "function __roundtrip() for i = 1, N do local p, n = coroutine.yield('bench.echo', payload); peekString(p, 0, n) end end\n"
      "function __sync() for i = 1, N do sendMessage('bench.echo', payload) end end\n";
  if (vm.init(hooks) != 0) return 1;
  // These 50 'r' bytes match BenchHost::reply, so the yielding round trip resumes with the same
  // data that the synchronous sendMessage receives.
  uint8_t* reply = vm.bufferCreate(50);
  std::memset(reply, 'r', 50);

  // Runs the workload three times and keeps the fastest run; returns operations per second, e.g.
  // 400000 in 0.2 s gives 2000000.
  auto best = [&](auto&& run) {
    double b = 1e9;
    for (int k = 0; k < 3; k++) {
      auto t0 = std::chrono::steady_clock::now();
      run();
      b = std::min(b, seconds(t0));
    }
    return N / b;
  };
  double ccalls = best([&] { vm.callHook("__ccalls", nullptr, 0); });
  double roundtrip = best([&] {
    CallResult r = vm.callHook("__roundtrip", nullptr, 0);
    while (r.type == CallResult::Type::Yield) {
      // The host sees the message: target and payload.
      volatile size_t seen = r.target.size() + r.payload.size();
      (void)seen;
      // Each resume hands the reply buffer back as the yield's results, which __roundtrip reads as
      // p and n; the loop ends when the hook finishes or fails.
      r = vm.resume(r.threadRef, reply, 50);
    }
  });
  double sync = best([&] { vm.callHook("__sync", nullptr, 0); });
  std::printf("{\"native_c_calls\": %.0f, \"native_roundtrip\": %.0f, \"native_sync\": %.0f}\n", ccalls, roundtrip, sync);
  return 0;
}
