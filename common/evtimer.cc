/*
 * Runs the id-keyed timers of evtimer and the single timer of evtimer_lite on libuv. Each arming
 * creates a new uv_timer_t whose data points back at its timer_node_t or evtimer_lite object.
 * Re-arming or killing stops the old handle, clears its data and frees it in the close callback.
 * deal_expiry follows data back to the owner, drops a one-shot timer first, then calls on_timer.
 */
#include "common/evtimer.h"

namespace {
void free_timer_handle(uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); }

void close_timer_handle(uv_timer_t* handle) {
  uv_timer_stop(handle);
  // A late expiry on this handle then finds null data and returns instead of reaching a freed
  // node.
  handle->data = nullptr;
  // libuv uses the handle until the close callback runs, so it is deleted there and not here.
  uv_close(reinterpret_cast<uv_handle_t*>(handle), free_timer_handle);
}
}  // namespace

evtimer::evtimer() = default;

evtimer::~evtimer() { kill_all_timers(); }

timer_node_t* evtimer::find_node(unsigned id) {
  return table.find(id, [id](timer_node_t* n) { return n->id == id; });
}

void evtimer::release_node(timer_node_t* node) {
  table.remove(node->id, &node->node);
  if (node->handle != nullptr) close_timer_handle(node->handle);
  delete node;
}

void evtimer::set_timer(unsigned id, int32_t interval_ms, bool repeat) {
  timer_node_t* node = find_node(id);
  if (node == nullptr) {
    node = new timer_node_t;
    node->id = id;
    node->owner = this;
    node->node.item = node;
    table.insert(id, &node->node);
  } else if (node->handle != nullptr) {
    // The node is reused and only its handle is replaced, so one id never has two handles.
    close_timer_handle(node->handle);
  }
  node->repeat = repeat;
  node->handle = new uv_timer_t;
  uv_timer_init(timer_loop, node->handle);
  node->handle->data = node;
  // A zero or negative interval such as -5 becomes 0 and fires on the next loop iteration.
  uint64_t interval = interval_ms > 0 ? static_cast<uint64_t>(interval_ms) : 0;
  uv_timer_start(node->handle, deal_expiry, interval, repeat ? interval : 0);
}

void evtimer::kill_timer(unsigned id) {
  timer_node_t* node = find_node(id);
  if (node != nullptr) release_node(node);
}

void evtimer::kill_all_timers() {
  table.begin();
  while (timer_node_t* node = table.next()) release_node(node);
}

bool evtimer::has_timer(unsigned id) { return find_node(id) != nullptr; }

void evtimer::deal_expiry(uv_timer_t* handle) {
  timer_node_t* node = static_cast<timer_node_t*>(handle->data);
  if (node == nullptr) return;
  // owner and id are copied because release_node deletes the node.
  evtimer* owner = node->owner;
  unsigned id = node->id;
  // A one-shot id is free again before the callback, so it may re-arm itself.
  if (!node->repeat) owner->release_node(node);
  owner->on_timer(id);
}

void evtimer_lite::set(int32_t interval_ms, bool repeat_it) {
  if (handle != nullptr) close_timer_handle(handle);
  handle = new uv_timer_t;
  uv_timer_init(lite_loop, handle);
  handle->data = this;
  repeat = repeat_it;
  uint64_t interval = interval_ms > 0 ? static_cast<uint64_t>(interval_ms) : 0;
  uv_timer_start(handle, deal_expiry, interval, repeat ? interval : 0);
}

void evtimer_lite::kill() {
  if (handle == nullptr) return;
  close_timer_handle(handle);
  handle = nullptr;
}

void evtimer_lite::deal_expiry(uv_timer_t* h) {
  evtimer_lite* self = static_cast<evtimer_lite*>(h->data);
  if (self == nullptr) return;
  // The handle is closed before on_timer, so on_timer may call set again.
  if (!self->repeat) self->kill();
  self->on_timer();
}
