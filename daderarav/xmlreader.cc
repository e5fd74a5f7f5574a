/*
 * Wraps one tinyxml2 document. parse() sets the parsed flag anew on each call, so a failed later
 * parse also makes root() null. Walks from root() through child(), next() and text() return null
 * at the first missing element, so callers need only one check at the end.
 */
#include "daderarav/xmlreader.h"

#include <cstring>

bool xml_reader::parse(const char* text, size_t len) {
  parsed = text != nullptr && len > 0 && doc.Parse(text, len) == tinyxml2::XML_SUCCESS;
  return parsed;
}

const tinyxml2::XMLElement* xml_reader::root() const {
  return parsed ? doc.RootElement() : nullptr;
}

const tinyxml2::XMLElement* xml_reader::child(const tinyxml2::XMLElement* from, const char* path) {
  if (from == nullptr || path == nullptr) return nullptr;
  const tinyxml2::XMLElement* at = from;
  const char* step = path;
  for (;;) {
    const char* slash = strchr(step, '/');
    size_t len = slash != nullptr ? static_cast<size_t>(slash - step) : strlen(step);
    // A path such as "a//b" or one ending in "/" gives an empty step and so null. Each step is
    // copied into a terminated buffer because FirstChildElement takes a whole C string.
    if (len == 0 || len > static_cast<size_t>(xml_path_step_max)) return nullptr;
    char name[xml_path_step_max + 1];
    memcpy(name, step, len);
    name[len] = '\0';
    at = at->FirstChildElement(name);
    if (at == nullptr || slash == nullptr) return at;
    step = slash + 1;
  }
}

const tinyxml2::XMLElement* xml_reader::next(const tinyxml2::XMLElement* e, const char* name) {
  return e != nullptr ? e->NextSiblingElement(name) : nullptr;
}

const char* xml_reader::text(const tinyxml2::XMLElement* e) {
  return e != nullptr ? e->GetText() : nullptr;
}

const char* xml_reader::text_at(const tinyxml2::XMLElement* from, const char* path) {
  return text(child(from, path));
}
