// The small XML reader the gateway client reads descriptions and SOAP
// replies with: a thin layer over tinyxml2. Element names are matched
// literally, namespace prefixes included.
#pragma once

#include <tinyxml2.h>

#include <cstddef>

const int xml_path_step_max = 128;

class xml_reader {
 public:
  xml_reader() = default;
  xml_reader(const xml_reader&) = delete;
  xml_reader& operator=(const xml_reader&) = delete;

  // Parses `len` bytes of text with entities processed; false on any parse
  // error, and then root() is null.
  bool parse(const char* text, size_t len);
  const tinyxml2::XMLElement* root() const;

  // The element at `path` below `from`: names separated by "/", each step
  // the first child element of that name. Null when a step is missing, empty
  // or longer than xml_path_step_max characters, or `from` is null.
  static const tinyxml2::XMLElement* child(const tinyxml2::XMLElement* from, const char* path);
  // The next sibling element named `name`, or null.
  static const tinyxml2::XMLElement* next(const tinyxml2::XMLElement* e, const char* name);
  // The element's text; null when the element is null or has no text.
  static const char* text(const tinyxml2::XMLElement* e);
  // The text at `path` below `from`, as child() and text() together.
  static const char* text_at(const tinyxml2::XMLElement* from, const char* path);

 private:
  tinyxml2::XMLDocument doc{true, tinyxml2::PRESERVE_WHITESPACE};
  bool parsed = false;
};
