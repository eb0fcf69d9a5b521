// A growable byte buffer that, unlike std::vector, never zero-fills what it
// allocates. Large buffers are mapped directly and asked for huge pages, so
// decoding a package-sized entry does not pay for a fault per 4 KiB page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantor::assets {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Grows the capacity to at least `capacity`, keeping the contents.
  void reserve(std::size_t capacity);
  // Sets the size; new bytes are left uninitialised.
  void resize(std::size_t size);
  void clear() { size_ = 0; }
  void assign(std::string_view text);

  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  void release();
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace vantor::assets
