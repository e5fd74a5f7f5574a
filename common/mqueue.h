// A locked FIFO for hand-over between threads (the looper mailboxes and the
// logger's queue). Kept apart from the lists because the logger needs it and
// the lists log.
#pragma once

#include <mutex>

// A locked FIFO of values for hand-over between threads. Cells are allocated
// and freed outside the lock; the lock guards only head and tail.
template <class T>
class mqueue {
 public:
  mqueue() = default;
  mqueue(const mqueue&) = delete;
  mqueue& operator=(const mqueue&) = delete;
  // Frees cells still queued; their values are the owner's business (drain first).
  virtual ~mqueue() {
    while (qhead != nullptr) {
      cell* c = qhead;
      qhead = c->next;
      delete c;
    }
  }

  void push(const T& value) {
    cell* c = new cell{nullptr, value};
    std::lock_guard<std::mutex> g(lock);
    if (qtail != nullptr) qtail->next = c; else qhead = c;
    qtail = c;
  }

  bool pop(T& out) {
    cell* c;
    {
      std::lock_guard<std::mutex> g(lock);
      c = qhead;
      if (c == nullptr) return false;
      qhead = c->next;
      if (qhead == nullptr) qtail = nullptr;
    }
    out = c->value;
    delete c;
    return true;
  }

  bool empty() {
    std::lock_guard<std::mutex> g(lock);
    return qhead == nullptr;
  }

 private:
  struct cell {
    cell* next;
    T value;
  };
  cell* qhead = nullptr;
  cell* qtail = nullptr;
  std::mutex lock;
};
