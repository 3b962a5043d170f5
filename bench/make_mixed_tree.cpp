// make_mixed_tree <folder>: writes the benchmarks' 1 GiB mixed tree (mixed_tree.hpp) there.
#include <cstdio>

#include "mixed_tree.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_mixed_tree <folder>\n");
    return 2;
  }
  std::uint64_t total = 0;
  if (!vz_bench::make_mixed_tree(argv[1], &total)) {
    std::fprintf(stderr, "make_mixed_tree: cannot write the tree under %s\n", argv[1]);
    return 1;
  }
  std::printf("%llu bytes under %s\n", static_cast<unsigned long long>(total), argv[1]);
  return 0;
}
