// One range request of the page's player passed on to the agent's "file"
// action. The player keeps one URL for the whole film and asks for new
// ranges whenever it seeks, at any time; the agent accepts a signature for
// about twenty seconds only. So the player's URL names the front-end, and
// each of its requests becomes a fresh, freshly signed request to the agent.
//
// The body passes through one buffer: each piece the agent sends is written
// to the player before the next is read, so a player that stops reading
// stops the agent's stream too, and no film is ever held in memory.
//
// Ownership: the relay owns itself from start() on and deletes itself when
// either side ends; `gone` is called then so the owner can forget it.
// Single-threaded on the front-end's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/httpconn.h"
#include "common/httprequest.h"
#include "ui/agentcall.h"

class video_relay : public http_callback, public http_conn_event {
 public:
  static const int buffer_size = 65536;
  // The agent's stream waits without limit for blocks still downloading.
  static const int wait_for_data_ms = 600000;

  // `size` is the file's size when known (0 otherwise), for the player's
  // range; `content_type` goes to the player.
  static video_relay* start(eventlooper* owner, const agent_link& link, http_conn* conn,
                            const std::string& id, int64_t size, const std::string& content_type);
  // Ends both sides at once (the front-end stops).
  void abort();

  std::function<void(video_relay*)> gone;

  bool on_http_status(http_request* req, int what) override;
  void on_body_readalloc(int suggested, uv_buf_t& out) override;
  bool on_body_read(int len) override;
  void on_conn_write(http_conn* conn, int tag) override;
  void on_conn_close(http_conn* conn) override;

 private:
  video_relay(eventlooper* owner, http_conn* conn);
  ~video_relay() override;
  bool copy_head();
  void write_pending();
  void end(bool clean);
  void refuse(int status, const char* message);

  http_request* req;  // owned
  http_conn* conn;    // the server's; null once the player's side has ended
  std::string content_type;
  char buf[buffer_size];
  int pending = 0;  // bytes in buf not yet handed to the player
  bool writing = false;
  bool body_done = false;
  bool head_copied = false;
  bool head_sent = false;
};
