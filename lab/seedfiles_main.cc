// seedfiles FILE STORE MASK: writes the store and mask files that an agent
// leaves after downloading FILE completely, so that an agent started on
// them with dl=0 is a seed. Prints the file's link. Exit 0 when written,
// 1 on a read or write error, 2 on usage errors.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/sha1.h"
#include "lab/ctlclient.h"
#include "lab/seedpair.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: seedfiles FILE STORE MASK\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "seedfiles: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream whole;
  whole << in.rdbuf();
  std::string data = whole.str();
  sha1 digest;
  digest.update(data);
  std::string id = digest.final();
  if (!write_seed_pair(data, id, argv[2], argv[3])) {
    fprintf(stderr, "seedfiles: cannot write %s or %s\n", argv[2], argv[3]);
    return 1;
  }
  std::string link, error;
  if (ctl_make_link(argv[1], &link, &error)) printf("%s\n", link.c_str());
  return 0;
}
