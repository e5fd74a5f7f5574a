// Resolves one host name at a time to an IPv4 address with libuv's
// getaddrinfo. A cancelled lookup completes silently; its record is freed
// when libuv finishes with it.
#pragma once

#include <uv.h>

#include <string>

class eventlooper;

class adns_event {
 public:
  virtual ~adns_event() = default;
  // On success host is the name looked up and ip its first IPv4 address as
  // dotted text; on failure both are null.
  virtual void on_dns(const char* host, bool ok, const char* ip) = 0;
};

class adnser {
 public:
  explicit adnser(eventlooper* owner);
  adnser(const adnser&) = delete;
  adnser& operator=(const adnser&) = delete;
  ~adnser();  // cancels

  // Does nothing while a lookup is pending; returns libuv's result. A lookup
  // that cannot start releases its record at once.
  int resolve(const std::string& host, adns_event* sink);
  void cancel();
  bool pending() const { return req != nullptr; }

 private:
  struct lookup;
  static void deal_lookup(uv_getaddrinfo_t* r, int status, addrinfo* res);

  lookup* req = nullptr;
  adns_event* sink = nullptr;
  eventlooper* owner;
};
