/*
 * Starts one IPv4 getaddrinfo lookup at a time on the owner's loop and reports its outcome to the
 * sink given to resolve(). A heap record carries the libuv request and a pointer back to the
 * adnser. cancel() clears that pointer, so the completion libuv still delivers only frees the
 * record and reports nothing.
 */
#include "common/adns.h"

#include <netdb.h>

#include <cstring>

#include "common/eventlooper.h"
#include "common/netutil.h"

struct adnser::lookup {
  uv_getaddrinfo_t handle;
  std::string host;
  adnser* resolver;  // cleared by cancel
};

adnser::adnser(eventlooper* looper) : owner(looper) {}

adnser::~adnser() { cancel(); }

int adnser::resolve(const std::string& host, adns_event* target) {
  // A second call while one is pending returns 0 without starting anything or replacing the sink.
  if (req != nullptr) return 0;
  lookup* l = new lookup;
  memset(&l->handle, 0, sizeof l->handle);
  l->host = host;
  l->resolver = this;
  l->handle.data = l;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_INET;
  int rc = uv_getaddrinfo(owner->get_loop(), &l->handle, deal_lookup, l->host.c_str(), nullptr,
                          &hints);
  if (rc != 0) {
    delete l;
    return rc;
  }
  req = l;
  sink = target;
  return 0;
}

void adnser::cancel() {
  if (req == nullptr) return;
  req->resolver = nullptr;
  uv_cancel(reinterpret_cast<uv_req_t*>(&req->handle));
  req = nullptr;
}

void adnser::deal_lookup(uv_getaddrinfo_t* r, int status, addrinfo* res) {
  lookup* l = static_cast<lookup*>(r->data);
  adnser* self = l->resolver;
  // UV_ECANCELED or a cleared back pointer means the adnser gave up this lookup and may already be
  // destroyed, so nothing of it is touched.
  if (status == UV_ECANCELED || self == nullptr) {
    if (res != nullptr) uv_freeaddrinfo(res);
    delete l;
    return;
  }
  // Cleared before reporting, so on_dns may start the next lookup.
  self->req = nullptr;
  adns_event* target = self->sink;
  if (status < 0 || res == nullptr) {
    if (res != nullptr) uv_freeaddrinfo(res);
    delete l;
    if (target != nullptr && status < 0) target->on_dns(nullptr, false, nullptr);
    return;
  }
  char ip[64] = "";
  bool found = false;
  if (res->ai_addr != nullptr && res->ai_family == AF_INET) {
    uint32_t addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    snprintf(ip, sizeof ip, "%s", ip_ntoa(&addr));
    found = true;
  }
  // Copied out because the record is freed before the name is reported.
  std::string host = l->host;
  uv_freeaddrinfo(res);
  delete l;
  if (found && target != nullptr) target->on_dns(host.c_str(), true, ip);
}
