/*
 * Looks up namespace ownership and images by linear search of the state it is handed.
 */
#include "state.hpp"

namespace cr::emu {

bool owns(const Account* acc, const std::string& ns) {
    return acc != nullptr &&
           std::find(acc->namespaces.begin(), acc->namespaces.end(), ns) != acc->namespaces.end();
}

// The first match wins; a digest in `ref` makes its tag irrelevant. The pointer is into `images`,
// so growing or erasing that vector can invalidate it.
Image* find_image(std::vector<Image>& images, const ImageRef& ref) {
    for (auto& im : images) {
        if (im.ns != ref.ns || im.repo != ref.repo) continue;
        if (!ref.digest.empty() && im.digest != ref.digest) continue;
        if (ref.digest.empty() && std::find(im.tags.begin(), im.tags.end(), ref.tag) == im.tags.end()) {
            continue;
        }
        return &im;
    }
    return nullptr;
}

}  // namespace cr::emu
