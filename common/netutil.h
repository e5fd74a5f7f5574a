// IPv4 text helpers and the outward local address.
#pragma once

#include <cstdint>
#include <string>

// Dotted text to a network-order address; invalid text gives 0.
uint32_t ip_aton(const char* text);
// Formats into one shared static buffer, overwritten by the next call.
const char* ip_ntoa(const uint32_t* ip);
// Non-empty and only digits and dots (the characters alone are examined).
bool is_ip_text(const char* text);
// The address the kernel picks as source toward 223.255.255.255, network
// order; 0 without such a route (as in a private network namespace).
uint32_t local_ip();
// Whether a UDP socket could bind this port on every local address now: a
// trial bind, undone at once. False when anything holds the port (or the
// bind is refused for another reason).
bool udp_port_free(uint16_t port);
