#include "common/evevent.h"

#include "common/logger.h"

namespace {
void free_async_handle(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }
}  // namespace

evevent::evevent() = default;

evevent::~evevent() {
  detach();
  _looper_msg* msg;
  while (queue.pop(msg)) delete msg;
}

void evevent::attach(uv_loop_t* loop) {
  std::lock_guard<std::mutex> g(handle_lock);
  if (async != nullptr) return;
  event_loop = loop;
  async = new uv_async_t;
  uv_async_init(loop, async, deal_async);
  async->data = this;
  // Messages posted before the mailbox had a handle would otherwise wait for
  // the next post.
  if (!queue.empty()) uv_async_send(async);
}

void evevent::post(uint16_t type, int32_t param1, void* data, int32_t param2) {
  _looper_msg* msg = new _looper_msg{type, param1, data, param2};
  queue.push(msg);
  std::lock_guard<std::mutex> g(handle_lock);
  if (async != nullptr) uv_async_send(async);
}

void evevent::detach() {
  std::lock_guard<std::mutex> g(handle_lock);
  if (async == nullptr) return;
  async->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(async), free_async_handle);
  async = nullptr;
}

void evevent::deal_async(uv_async_t* handle) {
  // Checked before every message: on_event may detach or destroy its own
  // mailbox, which ends the drain.
  while (handle->data != nullptr) {
    evevent* self = static_cast<evevent*>(handle->data);
    _looper_msg* msg;
    if (!self->queue.pop(msg)) break;
    if (msg->type == msg_exit) {
      LOG_DEBUG << "ev exit" << end;
      delete msg;
      uv_stop(handle->loop);
      continue;
    }
    self->on_event(msg);
    delete msg;
  }
}
