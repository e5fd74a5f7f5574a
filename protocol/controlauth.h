// The control protocol's port, and the digest that authenticates a control
// request: the front-end sends its clock t (seconds) and k = control_digest(t);
// the agent recomputes k and checks t against its own clock. Agent, control
// client and tests share this one definition.
#pragma once

#include <cstdint>
#include <string>

constexpr int control_digest_length = 32;
// The agent's control port unless it is told another.
constexpr uint16_t control_default_port = 6714;

// 32 lower-case hex characters of MD5 over "&~%", the decimal text of t and
// the 8 bytes of t little-endian.
std::string control_digest(int64_t t);
