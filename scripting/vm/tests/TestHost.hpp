// A host for the VM in tests: modules from a map, scripted replies for the
// synchronous message path, and every printed and error line recorded.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LuaVm.hpp"

namespace vantor::vm::test {

struct SentMessage {
  std::string target;
  std::optional<std::string> payload;
  std::vector<std::pair<int, std::vector<double>>> buffers;  // type, elements
};

inline std::vector<double> bufferElements(const BufferView& b) {
  std::vector<double> out;
  for (uint32_t i = 0; i < b.length; i++) {
    if (b.type == BufferFloats) {
      float f;
      std::memcpy(&f, b.data + 4 * i, 4);
      out.push_back(f);
    } else {
      out.push_back(b.data[i]);
    }
  }
  return out;
}

class TestHost : public Host {
 public:
  std::map<std::string, std::string> modules;
  std::map<std::string, std::optional<std::string>> replies;  // target -> reply (nullopt: no reply)
  std::vector<std::string> printed, errors, requested;
  std::vector<SentMessage> sent;
  std::string failTarget = "fail.now";

  SendStatus sendMessage(std::string_view target, const std::string_view* payload,
                         std::span<const BufferView> buffers, std::string& reply) override {
    SentMessage m{std::string(target), payload ? std::optional<std::string>(std::string(*payload)) : std::nullopt, {}};
    for (const BufferView& b : buffers) m.buffers.emplace_back(b.type, bufferElements(b));
    sent.push_back(m);
    if (target == failTarget) return SendStatus::Failed;
    auto it = replies.find(std::string(target));
    if (it == replies.end() || !it->second) return SendStatus::NoReply;
    reply = *it->second;
    return SendStatus::Reply;
  }
  std::string requireModule(std::string_view name) override {
    requested.emplace_back(name);
    auto it = modules.find(std::string(name));
    return it == modules.end() ? std::string() : it->second;
  }
  void printLine(std::string_view line) override { printed.emplace_back(line); }
  void errorLine(std::string_view line) override { errors.emplace_back(line); }
};

// Copies bytes into a new host buffer of the VM, as the engine does with payloads.
struct VmBytes {
  Vm& vm;
  uint8_t* ptr = nullptr;
  size_t size = 0;
  VmBytes(Vm& v, const std::optional<std::string>& bytes) : vm(v) {
    if (!bytes) return;
    size = bytes->size();
    ptr = vm.bufferCreate(size);
    std::memcpy(ptr, bytes->data(), size);
  }
  ~VmBytes() {
    if (ptr) vm.bufferFree(ptr);
  }
};

}  // namespace vantor::vm::test
