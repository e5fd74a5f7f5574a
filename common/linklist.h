// Intrusive containers that carry almost every collection of the program.
// None of them owns its elements: an element embeds one list_node per list it
// can be on, and destroying a list or a table only forgets the links. Lists
// and tables are single-threaded; mqueue is the one container shared between
// threads.
#pragma once

#include <cstdint>

#include "common/logger.h"

struct list_node {
  list_node* prev = nullptr;
  list_node* next = nullptr;
  void* item = nullptr;  // the element that embeds this node, set once by it
};

template <class T>
class linklist {
 public:
  linklist() = default;
  linklist(const linklist&) = delete;
  linklist& operator=(const linklist&) = delete;
  virtual ~linklist() = default;

  // A single-element list has both links null, so membership is "has a link
  // or is some list's head"; a head of another list is caught by its links
  // only when that list is longer than one.
  bool is_linked(const list_node* node) const {
    return node->prev != nullptr || node->next != nullptr || node == head;
  }

  void add_head(list_node* node) {
    if (is_linked(node)) {
      log_warn(log_module_cm(), "add_head", __FILE__, __LINE__) << "could not add 2 head" << end;
      return;
    }
    node->prev = nullptr;
    node->next = head;
    if (head != nullptr) head->prev = node;
    head = node;
    if (tail == nullptr) tail = node;
    ++cnt;
  }

  void add_tail(list_node* node) {
    if (is_linked(node)) {
      log_warn(log_module_cm(), "add_tail", __FILE__, __LINE__) << "could not add 2 tail" << end;
      return;
    }
    node->next = nullptr;
    node->prev = tail;
    if (tail != nullptr) tail->next = node;
    tail = node;
    if (head == nullptr) head = node;
    ++cnt;
  }

  // Inserts node before pos (pos must be on this list), or at the tail when
  // pos is null.
  void insert_before(list_node* pos, list_node* node) {
    if (pos == nullptr || pos == head) {
      if (pos == nullptr) add_tail(node); else add_head(node);
      return;
    }
    if (is_linked(node)) {
      log_warn(log_module_cm(), "insert_before", __FILE__, __LINE__) << "could not add 2 list" << end;
      return;
    }
    node->prev = pos->prev;
    node->next = pos;
    pos->prev->next = node;
    pos->prev = node;
    ++cnt;
  }

  bool remove(list_node* node) {
    if (!is_linked(node)) return false;
    if (cursor == node) cursor = node->next;
    if (node->prev != nullptr) node->prev->next = node->next; else head = node->next;
    if (node->next != nullptr) node->next->prev = node->prev; else tail = node->prev;
    node->prev = node->next = nullptr;
    --cnt;
    return true;
  }

  T* pop_head() {
    if (cnt == 0) return nullptr;
    list_node* node = head;
    remove(node);
    return static_cast<T*>(node->item);
  }

  T* first() const { return head != nullptr ? static_cast<T*>(head->item) : nullptr; }
  T* last() const { return tail != nullptr ? static_cast<T*>(tail->item) : nullptr; }
  list_node* head_node() const { return head; }

  // Iteration: removing the element just returned by next() is safe.
  void begin() { cursor = head; }
  T* next() {
    if (cursor == nullptr) return nullptr;
    list_node* node = cursor;
    cursor = node->next;
    return static_cast<T*>(node->item);
  }

  void clear() {
    while (pop_head() != nullptr) {
    }
    head = tail = nullptr;
  }

  int32_t count() const { return cnt; }

 private:
  list_node* head = nullptr;
  list_node* tail = nullptr;
  int32_t cnt = 0;
  list_node* cursor = nullptr;
};

// A fixed array of list buckets indexed by a 32-bit key. Each table decides its
// key and its comparison; the table never rehashes.
template <class T>
class hash_list {
 public:
  explicit hash_list(uint32_t bucket_count = 1024)
      : buckets(new linklist<T>[bucket_count]),
        nbuckets(bucket_count),
        occupied(new uint64_t[(bucket_count + 63) / 64]()) {}
  hash_list(const hash_list&) = delete;
  hash_list& operator=(const hash_list&) = delete;
  ~hash_list() {
    delete[] buckets;
    delete[] occupied;
  }

  void insert(uint32_t key, list_node* node) {
    uint32_t i = key % nbuckets;
    linklist<T>& b = buckets[i];
    int32_t before = b.count();
    b.add_tail(node);
    if (b.count() != before) ++cnt;
    occupied[i / 64] |= uint64_t(1) << (i % 64);
    ++inserts;
  }

  bool remove(uint32_t key, list_node* node) {
    if (!buckets[key % nbuckets].remove(node)) return false;
    --cnt;
    return true;
  }

  template <class Pred>
  T* find(uint32_t key, Pred matches) {
    linklist<T>& b = buckets[key % nbuckets];
    for (list_node* n = b.head_node(); n != nullptr; n = n->next) {
      T* item = static_cast<T*>(n->item);
      if (matches(item)) return item;
    }
    return nullptr;
  }

  // Iteration stops once it has returned every item the table held at
  // begin(), unless an insert came in between: the buckets after the last
  // item are not walked, which a mostly empty table of 1024 would spend on
  // every call.
  // Only buckets marked occupied are walked: a table of one item would
  // otherwise look at a thousand empty buckets on every walk.
  void begin() {
    iter_left = cnt;
    iter_inserts = inserts;
    iter_bucket = next_occupied(0);
    if (iter_bucket < nbuckets) buckets[iter_bucket].begin();
  }
  T* next() {
    while (iter_bucket < nbuckets) {
      if (iter_left <= 0 && iter_inserts == inserts) return nullptr;
      T* item = buckets[iter_bucket].next();
      if (item != nullptr) {
        --iter_left;
        return item;
      }
      if (buckets[iter_bucket].count() == 0) {
        occupied[iter_bucket / 64] &= ~(uint64_t(1) << (iter_bucket % 64));
      }
      iter_bucket = next_occupied(iter_bucket + 1);
      if (iter_bucket < nbuckets) buckets[iter_bucket].begin();
    }
    return nullptr;
  }

  void clear() {
    for (uint32_t i = 0; i < nbuckets; ++i) buckets[i].clear();
    for (uint32_t w = 0; w < (nbuckets + 63) / 64; ++w) occupied[w] = 0;
    cnt = 0;
  }

  int32_t count() const { return cnt; }

 private:
  // The first bucket from `from` on that may hold items, or nbuckets. A
  // bucket is marked when an item goes in and unmarked when a walk finds it
  // empty, so a mark may be stale but a bucket with items is always marked.
  uint32_t next_occupied(uint32_t from) const {
    while (from < nbuckets) {
      uint64_t word = occupied[from / 64] >> (from % 64);
      if (word != 0) {
        uint32_t at = from + uint32_t(__builtin_ctzll(word));
        return at < nbuckets ? at : nbuckets;
      }
      from = (from / 64 + 1) * 64;
    }
    return nbuckets;
  }

  linklist<T>* buckets;
  uint32_t nbuckets;
  uint64_t* occupied;  // one bit per bucket
  uint32_t iter_bucket = 0;
  int32_t cnt = 0;
  int32_t iter_left = 0;     // items of begin()'s count not yet returned
  uint32_t inserts = 0;      // inserts ever made
  uint32_t iter_inserts = 0;  // inserts when begin() ran
};
