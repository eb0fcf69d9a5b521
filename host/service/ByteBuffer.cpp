/*
 * Implements ByteBuffer storage. Capacities under 1 MiB live in malloc'd memory grown by realloc.
 * Larger ones get a fresh anonymous mapping rounded to 2 MiB, and mapped_ records which release
 * path applies.
 */
#include "ByteBuffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vantor::assets {
namespace {
constexpr std::size_t kMapThreshold = 1u << 20;
constexpr std::size_t kHugePage = 2u << 20;
}  // namespace

ByteBuffer::~ByteBuffer() { release(); }

// Moves leave the source empty and unowned, so its destructor frees nothing.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void ByteBuffer::release() {
  if (!data_) return;
  if (mapped_) munmap(data_, capacity_);
  else std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  if (capacity < kMapThreshold) {
    // Only unmapped storage is handed to realloc, which keeps the old bytes.
    void* p = std::realloc(mapped_ ? nullptr : data_, capacity);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    capacity_ = capacity;
    return;
  }
  // Rounds up to whole huge pages, so 3 MiB becomes 4 MiB; MADV_HUGEPAGE is only a hint and its
  // result is ignored.
  capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, capacity, MADV_HUGEPAGE);
  if (size_) std::memcpy(p, data_, size_);
  std::size_t size = size_;
  // release zeroes size_, so the old size is saved first and restored afterwards.
  release();
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  capacity_ = capacity;
  mapped_ = true;
}

// Shrinking keeps the existing capacity.
void ByteBuffer::resize(std::size_t size) {
  if (size > capacity_) reserve(size);
  size_ = size;
}

void ByteBuffer::assign(std::string_view text) {
  resize(text.size());
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
}

}  // namespace vantor::assets
