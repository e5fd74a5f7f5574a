// The store and mask files of a finished download, written without an
// agent, so that a task started on them (dl=0) serves the whole file at
// once. Tests and benchmarks make their seeds with it.
#pragma once

#include <string>

// data is the whole file, id_text its SHA-1 as 40 lower-case hex
// characters. False when a file cannot be written.
bool write_seed_pair(const std::string& data, const std::string& id_text,
                     const std::string& store_path, const std::string& mask_path);
