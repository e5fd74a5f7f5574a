/*
 * Relays one range request from the player to the agent's "file" action and streams the answer
 * back through a single buffer. start() resolves the player's Range against a known size, answers
 * 416 itself when the range lies past the end, and otherwise opens a freshly signed request to the
 * agent. on_http_status checks the agent's head and copies it across. Each body piece lands in buf
 * and goes out through write_pending, and reading resumes only from on_conn_write once the player
 * has taken that piece. Every exit passes through end(), which closes the player's side, calls
 * gone and deletes the relay.
 */
#include "ui/videorelay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/httprange.h"
#include "common/logger.h"

video_relay::video_relay(eventlooper* owner, http_conn* c) : req(new http_request(owner)), conn(c) {}

video_relay::~video_relay() { delete req; }

video_relay* video_relay::start(eventlooper* owner, const agent_link& link, http_conn* conn,
                                const std::string& id, int64_t size,
                                const std::string& content_type) {
  // When size is 0, the Range header is not examined, and start and len stay 0.
  int64_t start = 0, len = 0;
  if (size > 0) {
    char range[http_conn::header_value_size];
    const char* value = conn->get_header("Range", range, sizeof range) ? range : nullptr;
    range_kind kind = resolve_range(value, size, &start, &len);
    long long from = 0;
    // A range that runs past the end is cut there, as HTTP has it.
    if (kind == range_kind::beyond && value != nullptr && sscanf(value, "bytes=%lld-", &from) == 1 &&
        from >= 0 && from < size) {
      kind = range_kind::part;
      start = from;
      len = 0;
    }
    if (kind == range_kind::beyond) {
      conn->set_status(416);
      conn->add_header("Content-Range", ("bytes */" + std::to_string(size)).c_str());
      conn->set_content_length(0);
      // The 416 reply has no body; close is told whether the empty send was accepted.
      conn->close(conn->send(nullptr, 0) != http_send_refused);
      return nullptr;
    }
  }
  video_relay* relay = new video_relay(owner, conn);
  relay->content_type = content_type;
  http_request* r = relay->req;
  r->connect_timeout = 2000;
  r->max_connects = 1;
  r->recv_timeout = wait_for_data_ms;
  r->set_callback(relay);
  std::string url = link.signed_url("file", "fileid=" + id);
  // If the request cannot start, refuse() detaches this event again and deletes the relay, so the
  // null return leaves nothing attached.
  conn->set_event(relay);
  if (!r->get(url.c_str(), start, len) || !r->start()) {
    relay->refuse(502, "the agent cannot be reached");
    return nullptr;
  }
  return relay;
}

void video_relay::abort() {
  if (conn != nullptr) {
    // conn is cleared and the event detached before closing, so the closing connection cannot call
    // back into a relay that end() is about to delete.
    http_conn* c = conn;
    conn = nullptr;
    c->set_event(nullptr);
    c->close_now();
  }
  end(false);
}

bool video_relay::copy_head() {
  int status = req->status_code();
  conn->set_status(status);
  char value[256];
  if (req->get_header("Content-Range", value, sizeof value, nullptr)) {
    conn->add_header("Content-Range", value);
  }
  conn->add_header("Accept-Ranges", "bytes");
  conn->add_header("Content-Type", content_type.c_str());
  conn->add_header("Cache-Control", "no-store");
  int64_t length = req->content_length();
  // Returning false sends every caller to refuse(), which sets its own status and headers.
  if (length < 0) return false;
  conn->set_content_length(static_cast<uint64_t>(length));
  return true;
}

bool video_relay::on_http_status(http_request* /*r*/, int what) {
  if (conn == nullptr) {
    end(false);
    return false;
  }
  switch (what) {
    case http_what_head: {
      int status = req->status_code();
      if (status == 404) {
        refuse(404, "no such download");
        return false;
      }
      // The agent's 400 is reported to the player as an unsatisfiable range.
      if (status == 400) {
        refuse(416, "the range lies outside the file");
        return false;
      }
      if (status != 200 && status != 206) {
        refuse(502, "the agent refused the stream");
        return false;
      }
      if (!copy_head()) {
        refuse(502, "the agent's stream has no length");
        return false;
      }
      head_copied = true;
      return true;
    }
    case http_what_finished:
      body_done = true;
      if (!head_copied) {
        // An empty body ends the exchange without a head report.
        if (!copy_head()) {
          refuse(502, "the agent's stream has no length");
          return false;
        }
        head_copied = true;
      }
      // Sending nothing pushes the head out. on_conn_write then finds body_done set and ends
      // cleanly.
      if (!head_sent) {
        head_sent = true;
        writing = true;
        if (conn->send(nullptr, 0) == http_send_refused) end(false);
        return true;
      }
      // While a write is in flight, on_conn_write does the ending instead.
      if (!writing && pending == 0) end(true);
      return true;
    default:
      // The agent went away mid-stream: the player sees the body cut short
      // and asks again for what it lacks.
      end(false);
      return false;
  }
}

void video_relay::on_body_readalloc(int /*suggested*/, uv_buf_t& out) {
  // The whole buffer is offered each time. This is safe only because on_body_read stops further
  // reads until pending is drained.
  out = uv_buf_init(buf, buffer_size);
}

bool video_relay::on_body_read(int len) {
  pending = len;
  write_pending();
  // Nothing more is read until the player has taken this piece.
  return false;
}

void video_relay::write_pending() {
  if (conn == nullptr || writing || pending == 0) return;
  int rc = conn->send(buf, pending);
  if (rc == http_send_refused) {
    end(false);
    return;
  }
  // pending is kept, and on_conn_write retries once the head's write completes.
  if (rc == http_send_busy) return;  // the head's write completes first
  head_sent = true;
  writing = true;
  pending = 0;
}

void video_relay::on_conn_write(http_conn* /*c*/, int /*tag*/) {
  writing = false;
  if (pending > 0) {
    write_pending();
    return;
  }
  if (body_done) {
    end(true);
    return;
  }
  // Only now is the next piece read from the agent, so a stalled player also stalls the agent's
  // stream.
  req->resume();
}

void video_relay::on_conn_close(http_conn* c) {
  // The player went away: its connection ends here, the agent's with us.
  conn = nullptr;
  c->set_event(nullptr);
  c->close_now();
  end(false);
}

void video_relay::refuse(int status, const char* message) {
  if (conn != nullptr) {
    std::string body = std::string("{\"error\":\"") + message + "\"}";
    conn->set_event(nullptr);
    conn->set_status(status);
    conn->add_header("Content-Type", "application/json");
    conn->set_content_length(body.size());
    http_conn* c = conn;
    conn = nullptr;
    // The reply outlives this relay: the connection owns its copy.
    char* owned = static_cast<char*>(malloc(body.size()));
    memcpy(owned, body.data(), body.size());
    c->close(c->send_owned(owned, static_cast<int>(body.size())) != http_send_refused);
  }
  end(false);
}

void video_relay::end(bool clean) {
  if (conn != nullptr) {
    http_conn* c = conn;
    conn = nullptr;
    c->set_event(nullptr);
    if (clean) {
      c->close(true);
    } else {
      c->close_now();
    }
  }
  // gone runs before the delete, so the owner can drop this pointer from its set while it is still
  // valid.
  if (gone) gone(this);
  delete this;
}
