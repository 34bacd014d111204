/*
 * Keeps one table of the three programmer models (product id, display name, system, built-in
 * cartridge, factory), built on first use. find_programmer_model() picks an entry by USB ids, and
 * programmer_name() picks one by what a set-up programmer reports. Every pointer and name returned
 * points into that static table or into a string literal, so each stays valid for the whole run.
 */
#include "devices/programmer_models.h"

#include "devices/ngp_tandro_device.h"
#include "devices/ws_tandro_device.h"

const char* const UNKNOWN_PROGRAMMER_NAME = "Unknown Device";

namespace {

// Both SYSTEM_NEO_GEO_POCKET entries share this factory, and the caller receives the new object.
tandro_device* make_ngp_programmer(usb::usb_device* usb) {
    return new ngp_tandro_device(usb);
}

tandro_device* make_ws_programmer(usb::usb_device* usb) {
    return new ws_tandro_device(usb);
}

} // namespace

const std::array<programmer_model, 3>& programmer_models() {
    static const std::array<programmer_model, 3> models = {{
        {NGP_PELLIX_PRODUCT_ID, "Neo Geo USB Pellix", SYSTEM_NEO_GEO_POCKET, true,
         make_ngp_programmer},
        {NGP_TANDRO_PRODUCT_ID, "Neo Geo Tandro", SYSTEM_NEO_GEO_POCKET, false,
         make_ngp_programmer},
        {WS_PELLIX_PRODUCT_ID, "Wonderswan Pellix", SYSTEM_WONDERSWAN, true, make_ws_programmer},
    }};
    return models;
}

const programmer_model* find_programmer_model(unsigned int vendor_id, unsigned int product_id) {
    if (vendor_id != PROGRAMMER_VENDOR_ID)
        return nullptr;
    for (const programmer_model& model : programmer_models())
        if (model.product_id == product_id)
            return &model;
    return nullptr;
}

const char* programmer_name(system_type system, bool integrated) {
    // A WonderSwan programmer always holds its cartridge: whatever it says, it
    // has one name.
    for (const programmer_model& model : programmer_models())
        if (model.system == system &&
            (system == SYSTEM_WONDERSWAN || model.integrated == integrated))
            return model.name;
    // Reached only for a system with no entry, such as SYSTEM_UNKNOWN.
    return UNKNOWN_PROGRAMMER_NAME;
}
