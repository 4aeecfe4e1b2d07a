// SPDX-License-Identifier: Apache-2.0
// A queue in one ring of slots that doubles when full and otherwise keeps its storage: pushing and
// popping in a steady stream allocates nothing (a deque allocates and frees a node every few
// elements), and the element at a distance from the front is one index away. Internal.
//
// Threads: not locked; its owner's lock guards it.
#ifndef QUELVAR_ENGINE_RING_H
#define QUELVAR_ENGINE_RING_H

#include <cstddef>
#include <utility>
#include <vector>

namespace qvengine {

template <typename T>
class Ring {
  public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T &front() { return slots_[head_]; }
    T &back() { return slots_[(head_ + size_ - 1) & mask()]; }
    T &operator[](size_t i) { return slots_[(head_ + i) & mask()]; }

    // Throws std::bad_alloc when the ring must grow and cannot; the ring is then unchanged.
    void push_back(T &&value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) & mask()] = std::move(value);
        ++size_;
    }
    void pop_back() {
        back() = T();
        --size_;
    }
    // Moves the front element out.
    T take_front() {
        T value = std::move(slots_[head_]);
        slots_[head_] = T();
        head_ = (head_ + 1) & mask();
        --size_;
        return value;
    }
    // Gives the storage back once empty (an idle owner keeps none).
    void release() {
        if (size_ != 0) return;
        std::vector<T>().swap(slots_);
        head_ = 0;
    }

  private:
    size_t mask() const { return slots_.size() - 1; }
    void grow() {
        std::vector<T> bigger(slots_.empty() ? 64 : slots_.size() * 2);
        for (size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;  // a power of two long
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_RING_H
