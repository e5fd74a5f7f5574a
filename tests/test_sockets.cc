// UDP and TCP sockets and the resolver on a real loop over loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/adns.h"
#include "common/netutil.h"
#include "common/tcpsocket.h"
#include "common/udpsocket.h"
#include "tests/loop_runner.h"
#include "tests/support_process.h"

namespace {

const int wait_ms = 3000;

// Lends one receive buffer and records what arrives.
struct udp_sink : socket_event {
  char buf[2048];
  std::vector<std::string> datagrams;
  std::vector<uint16_t> from_ports;
  int errors = 0;
  void on_sock_alloc(size_t, uv_buf_t& out) override { out = uv_buf_init(buf, sizeof buf); }
  void on_sock_read(const uv_buf_t& b, int nread, const sockaddr_in* from) override {
    if (nread < 0) {
      ++errors;
      return;
    }
    datagrams.emplace_back(b.base, size_t(nread));
    from_ports.push_back(ntohs(from->sin_port));
  }
};

// Takes a sent packet back and counts it.
struct packet_keeper : udpsock_write_event {
  std::vector<std::unique_ptr<udp_packet>> returned;
  void on_write_done(udp_packet* packet) override { returned.emplace_back(packet); }
};

udp_packet* make_packet(const std::string& text) {
  udp_packet* p = new udp_packet;
  memcpy(p->data, text.data(), text.size());
  p->len = int(text.size());
  return p;
}

TEST(udp_evsocket, datagrams_travel_both_ways_through_the_sink) {
  run_on_loop([](test_looper& loop) {
    udp_evsocket a(&loop), b(&loop);
    ASSERT_TRUE(a.open("", 0, false));  // any address, ephemeral port
    ASSERT_TRUE(b.open("127.0.0.1", 0, true));
    ASSERT_NE(a.local_port(), 0);
    ASSERT_NE(b.local_port(), 0);
    udp_sink sa, sb;
    a.event = &sa;
    b.event = &sb;
    ASSERT_EQ(a.recv_start(), 0);
    ASSERT_EQ(b.recv_start(), 0);
    uint32_t lo = ip_aton("127.0.0.1");
    packet_keeper keeper;
    // An empty datagram looks like libuv's "nothing more" call and is dropped.
    ASSERT_EQ(a.send(make_packet(""), lo, b.local_port(), nullptr), 0);
    ASSERT_EQ(a.send(make_packet("ping"), lo, b.local_port(), nullptr), 0);
    ASSERT_EQ(b.send(make_packet("pong"), lo, a.local_port(), &keeper), 0);
    ASSERT_TRUE(loop.run_until(
        [&] {
          return sb.datagrams.size() == 1 && sa.datagrams.size() == 1 &&
                 keeper.returned.size() == 1;
        },
        wait_ms));
    loop.run_for(50);
    EXPECT_EQ(sb.datagrams, std::vector<std::string>{"ping"});
    EXPECT_EQ(sb.from_ports, std::vector<uint16_t>{a.local_port()});
    EXPECT_EQ(sa.datagrams, std::vector<std::string>{"pong"});
    EXPECT_EQ(sa.from_ports, std::vector<uint16_t>{b.local_port()});
    EXPECT_EQ(sa.errors + sb.errors, 0);
    ASSERT_EQ(keeper.returned.size(), 1u);
    EXPECT_EQ(keeper.returned[0]->write_event, &keeper);
  });
}

TEST(udp_evsocket, close_is_repeatable_and_forgets_the_sink) {
  run_on_loop([](test_looper& loop) {
    udp_evsocket s(&loop);
    udp_sink sink;
    ASSERT_TRUE(s.open("127.0.0.1", 0, false));
    s.event = &sink;
    s.close();
    s.close();
    EXPECT_FALSE(s.is_open());
    EXPECT_EQ(s.event, nullptr);
    EXPECT_EQ(s.local_port(), 0);
    // A packet refused at once stays the caller's.
    std::unique_ptr<udp_packet> p(make_packet("x"));
    EXPECT_NE(s.send(p.get(), ip_aton("127.0.0.1"), 9, nullptr), 0);
    ASSERT_TRUE(s.open("127.0.0.1", 0, false));
    EXPECT_EQ(s.event, nullptr);
    // Two sockets may not share a port without the reuse flag.
    udp_evsocket twin(&loop);
    EXPECT_FALSE(twin.open("127.0.0.1", s.local_port(), false));
    EXPECT_FALSE(twin.is_open());
  });
}

// Records every report of a TCP socket.
struct tcp_log : socket_event {
  char buf[65536];
  std::string data;
  std::vector<std::string> calls;
  bool eof = false;
  void on_sock_connect(bool ok) override { calls.push_back(ok ? "connect ok" : "connect failed"); }
  void on_sock_accept() override { calls.push_back("accept"); }
  void on_sock_alloc(size_t, uv_buf_t& out) override { out = uv_buf_init(buf, sizeof buf); }
  void on_sock_read(const uv_buf_t& b, int nread) override {
    if (nread == UV_EOF) eof = true;
    if (nread > 0) data.append(b.base, size_t(nread));
  }
  void on_sock_write(int tag) override { calls.push_back("write " + std::to_string(tag)); }
  void on_sock_close() override { calls.push_back("close"); }
};

// Accepts one connection and reads it into peer_log.
struct accepting_listener : socket_event {
  explicit accepting_listener(eventlooper* loop) : listener(loop), peer(loop) {}
  bool start() {
    if (!listener.bind("127.0.0.1", 0) || !listener.listen(8)) return false;
    listener.set_event(this);
    return true;
  }
  void on_sock_accept() override {
    peer.create();
    accepted = listener.accept(peer);
    if (!accepted) return;
    peer.set_event(&peer_log);
    peer.read_start();
  }
  tcp_evsocket listener;
  tcp_evsocket peer;
  tcp_log peer_log;
  bool accepted = false;
};

// Reports through its own hooks, so close() cannot hide a late callback by
// dropping a sink.
struct hooked_socket : tcp_evsocket {
  using tcp_evsocket::tcp_evsocket;
  std::vector<std::string> calls;
  void on_connect(bool ok) override { calls.push_back(ok ? "connect ok" : "connect failed"); }
  void on_write(int tag) override { calls.push_back("write " + std::to_string(tag)); }
  void on_close() override { calls.push_back("close"); }
};

// Writes tag 1, then tag 2 from inside the completion of tag 1.
struct chaining_client : tcp_log {
  explicit chaining_client(eventlooper* loop) : sock(loop) {}
  void on_sock_connect(bool ok) override {
    tcp_log::on_sock_connect(ok);
    if (!ok) return;
    bufs[0] = uv_buf_init(const_cast<char*>(first), 5);
    first_started = sock.write(bufs, 1, 1);
    // One tagged write at a time: the second is refused and changes nothing.
    second_refused = !sock.write(&bufs[1], 1, 99);
    in_flight_after_refusal = sock.write_in_flight();
  }
  void on_sock_write(int tag) override {
    tcp_log::on_sock_write(tag);
    if (tag != 1) return;
    in_flight_inside_handler = sock.write_in_flight();
    bufs[1] = uv_buf_init(const_cast<char*>(second), 4);
    second_started = sock.write(&bufs[1], 1, 2);
  }
  tcp_evsocket sock;
  uv_buf_t bufs[2];
  const char* first = "first";
  const char* second = "next";
  bool first_started = false, second_refused = false, second_started = false;
  bool in_flight_after_refusal = false, in_flight_inside_handler = true;
};

TEST(tcp_evsocket, tagged_writes_chain_from_the_completion_handler) {
  run_on_loop([](test_looper& loop) {
    accepting_listener server(&loop);
    ASSERT_TRUE(server.start());
    chaining_client client(&loop);
    ASSERT_TRUE(client.sock.bind("", 0));
    client.sock.set_event(&client);
    ASSERT_TRUE(client.sock.connect("127.0.0.1", server.listener.local_port()));
    ASSERT_TRUE(loop.run_until([&] { return server.peer_log.data == "firstnext"; }, wait_ms))
        << server.peer_log.data;
    EXPECT_EQ(client.calls, (std::vector<std::string>{"connect ok", "write 1", "write 2"}));
    EXPECT_TRUE(client.first_started);
    EXPECT_TRUE(client.second_refused);
    EXPECT_TRUE(client.in_flight_after_refusal);
    EXPECT_FALSE(client.in_flight_inside_handler);
    EXPECT_TRUE(client.second_started);
    EXPECT_FALSE(client.sock.write_in_flight());
    // The peer sees the end of the stream when the client closes.
    client.sock.close();
    ASSERT_TRUE(loop.run_until([&] { return server.peer_log.eof; }, wait_ms));
  });
}

// Sends a whole file with send_file, the next part from each completion.
struct file_sender : tcp_log {
  file_sender(eventlooper* loop, int file, int64_t length) : sock(loop), fd(file), size(length) {}
  void on_sock_connect(bool ok) override {
    tcp_log::on_sock_connect(ok);
    if (ok) send_more();
  }
  void on_sock_write(int tag) override {
    ++completions;
    if (tag == 7 && sent < size) send_more();
  }
  void send_more() {
    int64_t n = sock.send_file(fd, sent, size - sent, 7);
    if (n < 0) {
      error = static_cast<int>(n);
      return;
    }
    sent += n;
    refused_beside = sock.send_file(fd, sent, 1, 8);
  }
  tcp_evsocket sock;
  int fd;
  int64_t size;
  int64_t sent = 0;
  int completions = 0;
  int error = 0;
  int64_t refused_beside = 0;
};

// read_ready hands over what already waits in the socket, at once and
// through the owner's memory; with nothing there, or only the peer's end, it
// reports nothing and the loop reports the end as before, once.
TEST(tcp_evsocket, read_ready_takes_what_came_with_the_connection) {
  struct row { const char* sent; bool peer_closes; const char* at_once; };
  const row rows[] = {{"GET / HTTP/1.1\r\n", false, "GET / HTTP/1.1\r\n"},
                      {"", false, ""},
                      {"", true, ""},
                      {"tail", true, "tail"}};
  for (const row& r : rows) {
    run_on_loop([&](test_looper& loop) {
      struct holder : socket_event {
        explicit holder(eventlooper* l) : listener(l), peer(l) {}
        void on_sock_accept() override { pending = true; }
        tcp_evsocket listener;
        tcp_evsocket peer;
        bool pending = false;
      } server(&loop);
      ASSERT_TRUE(server.listener.bind("127.0.0.1", 0) && server.listener.listen(8));
      server.listener.set_event(&server);
      tcp_log client;
      tcp_evsocket sock(&loop);
      ASSERT_TRUE(sock.bind("", 0));
      sock.set_event(&client);
      ASSERT_TRUE(sock.connect("127.0.0.1", server.listener.local_port()));
      ASSERT_TRUE(loop.run_until([&] { return server.pending && !client.calls.empty(); }, wait_ms));
      std::string text = r.sent;
      uv_buf_t buf = uv_buf_init(&text[0], unsigned(text.size()));
      if (!text.empty()) {
        ASSERT_TRUE(sock.write(&buf, 1, 1));
      }
      if (r.peer_closes) {
        ASSERT_TRUE(loop.run_until([&] { return text.empty() || client.calls.size() > 1; }, wait_ms));
        sock.close();
      }
      loop.run_for(30);  // the bytes (and the end) reach the listening side
      tcp_log seen;
      server.peer.create();
      ASSERT_TRUE(server.listener.accept(server.peer));
      server.peer.set_event(&seen);
      EXPECT_EQ(server.peer.read_start(), 0);
      server.peer.read_ready();
      EXPECT_EQ(seen.data, r.at_once) << r.sent;
      EXPECT_FALSE(seen.eof) << r.sent;
      ASSERT_TRUE(loop.run_until([&] { return !r.peer_closes || seen.eof; }, wait_ms)) << r.sent;
      EXPECT_EQ(seen.data, r.sent);
      server.peer.close();
      server.listener.close();
      sock.close();
    });
  }
}

// The socket's writability watch outlives a transfer only while the next
// one follows it: an idle socket reports nothing more, and tagged writes and
// file transfers take turns, each completing once with its own tag.
TEST(tcp_evsocket, file_transfers_and_tagged_writes_take_turns_and_complete_once) {
  temp_dir dir;
  std::ofstream(dir.file("f")) << "0123456789";
  int fd = open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  run_on_loop([&](test_looper& loop) {
    accepting_listener server(&loop);
    ASSERT_TRUE(server.start());
    tcp_log client;
    tcp_evsocket sock(&loop);
    ASSERT_TRUE(sock.bind("", 0));
    sock.set_event(&client);
    ASSERT_TRUE(sock.connect("127.0.0.1", server.listener.local_port()));
    ASSERT_TRUE(loop.run_until([&] { return !client.calls.empty(); }, wait_ms));
    char word[] = "ab";
    uv_buf_t buf = uv_buf_init(word, 2);
    struct step { const char* kind; int tag; const char* peer_has; };
    const step steps[] = {
        {"file", 3, "0123"}, {"write", 4, "0123ab"}, {"file", 5, "0123ab456"}, {"file", 6, "0123ab456789"},
    };
    int64_t at = 0;
    for (const step& st : steps) {
      size_t before = client.calls.size();
      if (std::string(st.kind) == "file") {
        int64_t want = int64_t(strlen(st.peer_has)) - int64_t(server.peer_log.data.size());
        ASSERT_EQ(sock.send_file(fd, at, want, st.tag), want) << st.peer_has;
        at += want;
      } else {
        ASSERT_TRUE(sock.write(&buf, 1, st.tag));
      }
      ASSERT_TRUE(loop.run_until([&] { return client.calls.size() > before; }, wait_ms));
      loop.run_for(30);  // an idle socket reports nothing more
      ASSERT_EQ(client.calls.size(), before + 1) << st.peer_has;
      EXPECT_EQ(client.calls.back(), "write " + std::to_string(st.tag));
      ASSERT_TRUE(loop.run_until([&] { return server.peer_log.data == st.peer_has; }, wait_ms))
          << server.peer_log.data;
    }
    sock.close();
  });
  close(fd);
}

TEST(tcp_evsocket, a_file_goes_to_the_peer_through_send_file_and_its_end_is_an_error) {
  temp_dir dir;
  std::string content(3 << 20, '\0');  // more than the socket buffers hold at once
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(dir.file("f")) << content;
  int fd = open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  run_on_loop([&](test_looper& loop) {
    accepting_listener server(&loop);
    ASSERT_TRUE(server.start());
    file_sender client(&loop, fd, static_cast<int64_t>(content.size()));
    ASSERT_TRUE(client.sock.bind("", 0));
    client.sock.set_event(&client);
    ASSERT_TRUE(client.sock.connect("127.0.0.1", server.listener.local_port()));
    ASSERT_TRUE(loop.run_until([&] { return server.peer_log.data.size() >= content.size(); }, wait_ms));
    EXPECT_TRUE(server.peer_log.data == content);
    ASSERT_TRUE(loop.run_until([&] { return !client.sock.write_in_flight(); }, wait_ms));
    EXPECT_EQ(client.error, 0);
    EXPECT_GT(client.completions, 0);
    EXPECT_EQ(client.refused_beside, UV_EBUSY);  // one transfer at a time
    // Past the end of the file the transfer fails at once instead of
    // waiting for bytes that never come.
    EXPECT_EQ(client.sock.send_file(fd, client.sent, 10, 9), UV_EOF);
    int before = client.completions;
    EXPECT_EQ(client.sock.send_file(fd, 0, 1, 9), 1);
    client.sock.close();  // a transfer waiting for the socket reports nothing after a close
    loop.run_for(50);
    EXPECT_EQ(client.completions, before);
  });
  close(fd);
}

TEST(tcp_evsocket, owned_write_frees_its_buffer_and_reports_nothing) {
  run_on_loop([](test_looper& loop) {
    accepting_listener server(&loop);
    ASSERT_TRUE(server.start());
    tcp_log log;
    tcp_evsocket client(&loop);
    ASSERT_TRUE(client.bind("", 0));
    client.set_event(&log);
    ASSERT_TRUE(client.connect("127.0.0.1", server.listener.local_port()));
    ASSERT_TRUE(loop.run_until([&] { return !log.calls.empty(); }, wait_ms));
    char* data = static_cast<char*>(malloc(5));
    memcpy(data, "owned", 5);
    ASSERT_TRUE(client.write_owned(data, 5));
    ASSERT_TRUE(loop.run_until([&] { return server.peer_log.data == "owned"; }, wait_ms));
    loop.run_for(20);
    EXPECT_EQ(log.calls, std::vector<std::string>{"connect ok"});
    // Refused at once (no handle): the buffer is freed all the same.
    tcp_evsocket closed(&loop);
    EXPECT_FALSE(closed.write_owned(static_cast<char*>(malloc(3)), 3));
  });
}

TEST(tcp_evsocket, close_silences_a_pending_connect_and_a_pending_write) {
  run_on_loop([](test_looper& loop) {
    accepting_listener server(&loop);
    ASSERT_TRUE(server.start());
    uint16_t port = server.listener.local_port();

    // Close while the connect is pending: no on_connect, ever.
    hooked_socket connecting(&loop);
    ASSERT_TRUE(connecting.bind("", 0));
    ASSERT_TRUE(connecting.connect("127.0.0.1", port));
    connecting.close();

    // Close while a large tagged write is pending: no on_write, no on_close.
    hooked_socket writer(&loop);
    ASSERT_TRUE(writer.bind("", 0));
    ASSERT_TRUE(writer.connect("127.0.0.1", port));
    ASSERT_TRUE(loop.run_until([&] { return !writer.calls.empty(); }, wait_ms));
    ASSERT_EQ(writer.calls, std::vector<std::string>{"connect ok"});
    writer.calls.clear();
    std::string big(8 << 20, 'x');
    uv_buf_t buf = uv_buf_init(&big[0], unsigned(big.size()));
    ASSERT_TRUE(writer.write(&buf, 1, 7));
    ASSERT_TRUE(writer.write_in_flight());
    writer.close();
    EXPECT_FALSE(writer.write_in_flight());

    loop.run_for(200);
    EXPECT_TRUE(connecting.calls.empty());
    EXPECT_TRUE(writer.calls.empty());
    // A closed socket can be bound and connected again.
    ASSERT_TRUE(writer.bind("", 0));
    ASSERT_TRUE(writer.connect("127.0.0.1", port));
    ASSERT_TRUE(loop.run_until([&] { return !writer.calls.empty(); }, wait_ms));
    EXPECT_EQ(writer.calls, std::vector<std::string>{"connect ok"});
  });
}

TEST(tcp_evsocket, refused_connect_and_failed_write_are_reported) {
  run_on_loop([](test_looper& loop) {
    // A port nobody listens on: find one by binding and closing.
    tcp_evsocket probe(&loop);
    ASSERT_TRUE(probe.bind("127.0.0.1", 0));
    uint16_t dead_port = probe.local_port();
    probe.close();
    tcp_log log;
    tcp_evsocket client(&loop);
    ASSERT_TRUE(client.bind("", 0));
    client.set_event(&log);
    ASSERT_TRUE(client.connect("127.0.0.1", dead_port));
    ASSERT_TRUE(loop.run_until([&] { return !log.calls.empty(); }, wait_ms));
    EXPECT_EQ(log.calls, std::vector<std::string>{"connect failed"});
    EXPECT_FALSE(client.connect("not-an-address", 80));

    // A write to a peer that reset the connection fails through on_close,
    // and no further tagged write is accepted.
    accepting_listener server(&loop);
    ASSERT_TRUE(server.start());
    tcp_log wlog;
    tcp_evsocket writer(&loop);
    ASSERT_TRUE(writer.bind("", 0));
    writer.set_event(&wlog);
    ASSERT_TRUE(writer.connect("127.0.0.1", server.listener.local_port()));
    ASSERT_TRUE(loop.run_until([&] { return server.accepted && !wlog.calls.empty(); }, wait_ms));
    server.peer.close();
    std::string big(8 << 20, 'y');
    uv_buf_t buf = uv_buf_init(&big[0], unsigned(big.size()));
    ASSERT_TRUE(writer.write(&buf, 1, 3));
    ASSERT_TRUE(loop.run_until([&] { return wlog.calls.size() > 1; }, wait_ms));
    EXPECT_EQ(wlog.calls, (std::vector<std::string>{"connect ok", "close"}));
    EXPECT_FALSE(writer.write_in_flight());
    EXPECT_FALSE(writer.write(&buf, 1, 4));
    writer.close();
  });
}

// Records lookups.
struct dns_log : adns_event {
  int calls = 0;
  bool ok = false;
  std::string host, ip;
  void on_dns(const char* h, bool result, const char* addr) override {
    ++calls;
    ok = result;
    host = h != nullptr ? h : "(null)";
    ip = addr != nullptr ? addr : "(null)";
  }
};

TEST(adnser, resolves_localhost_or_fails_cleanly) {
  run_on_loop([](test_looper& loop) {
    adnser dns(&loop);
    dns_log first, ignored;
    ASSERT_EQ(dns.resolve("localhost", &first), 0);
    EXPECT_TRUE(dns.pending());
    // A second resolve while one is pending is ignored.
    dns.resolve("other.invalid", &ignored);
    ASSERT_TRUE(loop.run_until([&] { return first.calls > 0; }, wait_ms));
    loop.run_for(50);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(ignored.calls, 0);
    EXPECT_FALSE(dns.pending());
    if (first.ok) {
      EXPECT_EQ(first.host, "localhost");
      EXPECT_EQ(first.ip, "127.0.0.1");
    } else {
      EXPECT_EQ(first.host, "(null)");
      EXPECT_EQ(first.ip, "(null)");
    }
  });
}

TEST(adnser, cancel_then_resolve_starts_a_new_lookup) {
  run_on_loop([](test_looper& loop) {
    adnser dns(&loop);
    dns_log cancelled, fresh;
    ASSERT_EQ(dns.resolve("localhost", &cancelled), 0);
    dns.cancel();
    EXPECT_FALSE(dns.pending());
    ASSERT_EQ(dns.resolve("localhost", &fresh), 0);
    EXPECT_TRUE(dns.pending());
    ASSERT_TRUE(loop.run_until([&] { return fresh.calls > 0; }, wait_ms));
    loop.run_for(50);
    EXPECT_EQ(cancelled.calls, 0);
    EXPECT_EQ(fresh.calls, 1);
    // A lookup cancelled by the destructor never reaches its sink either.
    {
      adnser doomed(&loop);
      ASSERT_EQ(doomed.resolve("localhost", &cancelled), 0);
    }
    loop.run_for(100);
    EXPECT_EQ(cancelled.calls, 0);
  });
}

TEST(netutil, ip_text_helpers) {
  uint32_t ip = ip_aton("10.1.2.3");
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[3], 3);
  EXPECT_STREQ(ip_ntoa(&ip), "10.1.2.3");
  EXPECT_EQ(ip_aton("not an ip"), 0u);
  EXPECT_TRUE(is_ip_text("1.2.3"));
  EXPECT_FALSE(is_ip_text(""));
  EXPECT_FALSE(is_ip_text("a.b"));
}

}  // namespace
