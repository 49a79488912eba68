// Reading the vendor list of a usb.ids or pci.ids file: vendor lines "vvvv  Name", product
// lines "<tab>pppp  Name"; deeper lines (interfaces, subsystems) and comments are skipped, and
// the list ends at the first top-level line that is no vendor (the class section "C xx" and the
// other sections that follow the vendors).
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string_view>

struct IdsHandlers {
    std::function<void(std::uint32_t vendorId, std::string_view name)> vendor;
    std::function<void(std::uint32_t vendorId, std::uint32_t productId, std::string_view name)>
        product;
};

void ReadIdsFile(std::istream& in, const IdsHandlers& handlers);
