// Feeds arbitrary bytes to the configuration reader. A file that loads is
// written out; reading that image into a fresh tree and writing it again
// must give the same bytes, and loading the written image into the tree it
// came from must change nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "atconfig_format.h"
#include "atconfig_tree.h"

namespace {

struct Tree {
    atconfig_section_t* root = atconfig_tree::new_root();
    ~Tree() { atconfig_tree::remove_subtree(root); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tree first;
    if (atconfig_format::read(first.root, reinterpret_cast<const char*>(data), size, 1) != 0) return 0;
    std::string image;
    atconfig_format::write(first.root, &image);

    Tree second;
    if (atconfig_format::read(second.root, image.data(), image.size(), 1) != 0) abort();
    std::string again;
    atconfig_format::write(second.root, &again);
    if (again != image) abort();

    // A reload of the same image keeps every node and drops nothing.
    second.root->seen = 2;
    if (atconfig_format::read(second.root, image.data(), image.size(), 2) != 0) abort();
    atconfig_tree::sweep(second.root, 2);
    std::string third;
    atconfig_format::write(second.root, &third);
    if (third != image) abort();
    return 0;
}
