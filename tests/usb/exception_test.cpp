/*
 * Checks the usb exception classes: each one's what() joins a common prefix with its own detail,
 * and gives the same text when read through std::runtime_error. The table test builds each class
 * through a factory, so a single loop checks every type. Further tests cover the accessors, copies
 * that outlive their source, and catching a thrown object as usb::exception or as
 * std::runtime_error.
 */
#include "usb/busy_exception.h"
#include "usb/disconnected_exception.h"
#include "usb/exception.h"
#include "usb/interrupted_exception.h"
#include "usb/not_found_exception.h"
#include "usb/timeout_exception.h"
#include "usb/unconfigured_exception.h"
#include "usb/uninitialized_exception.h"
#include "usb/unopen_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// One table row holds a label for the trace, a factory returning the object as a usb::exception
// pointer, and the full expected text.
struct text_case {
    const char* name;
    std::function<std::unique_ptr<usb::exception>()> make;
    std::string what;
};

TEST(usb_exception, every_class_composes_the_general_text_and_its_detail) {
    const std::string g = "a USB error occured: ";
    // Timeout 0 sits beside timeout 2000 to show the number is printed even when it is zero.
    const std::vector<text_case> cases = {
        {"plain string", [] { return std::make_unique<usb::exception>(std::string("odd")); },
         g + "odd"},
        {"plain C string", [] { return std::make_unique<usb::exception>("odd too"); },
         g + "odd too"},
        {"busy", [] { return std::make_unique<usb::busy_exception>(); }, g + "device is busy"},
        {"disconnected", [] { return std::make_unique<usb::disconnected_exception>(); },
         g + "device disconneced mid-operation"},
        {"interrupted", [] { return std::make_unique<usb::interrupted_exception>(); },
         g + "interrupted by system"},
        {"timeout 2000", [] { return std::make_unique<usb::timeout_exception>(2000); },
         g + "operation exceeded timeout: 2000 milliseconds"},
        {"timeout 0", [] { return std::make_unique<usb::timeout_exception>(0); },
         g + "operation exceeded timeout: 0 milliseconds"},
        {"not found",
         [] { return std::make_unique<usb::not_found_exception>("configuration{id: 3}"); },
         g + "configuration{id: 3} not found"},
        {"unconfigured",
         [] { return std::make_unique<usb::unconfigured_exception>("USB interface"); },
         g + "USB interface not configured"},
        {"uninitialized",
         [] { return std::make_unique<usb::uninitialized_exception>("libusb_usb_device"); },
         g + "object of type libusb_usb_device used without being initialized"},
        {"unopen", [] { return std::make_unique<usb::unopen_exception>("libusb_usb_device"); },
         g + "an object of type libusb_usb_device was used without being opened"},
    };
    for (const auto& c : cases) {
        // The trace names the row in any failure message, since the loop reports every row under
        // one test.
        SCOPED_TRACE(c.name);
        auto e = c.make();
        EXPECT_EQ(c.what, e->what());
        // Binding to the standard base shows that what() is reached through it, and not only
        // through the usb type.
        const std::runtime_error& base = *e;
        EXPECT_EQ(c.what, base.what()); // what() is virtual through the standard base
    }
}

TEST(usb_exception, accessors_return_the_field_alone) {
    EXPECT_STREQ("configuration{id: 3}",
                 usb::not_found_exception("configuration{id: 3}").item_not_found());
    EXPECT_STREQ("USB output endpoint",
                 usb::unconfigured_exception("USB output endpoint").missing_config());
    EXPECT_STREQ("libusb_usb_device",
                 usb::uninitialized_exception("libusb_usb_device").class_name());
    EXPECT_STREQ("libusb_usb_device", usb::unopen_exception("libusb_usb_device").class_name());
    EXPECT_EQ(2000u, usb::timeout_exception(2000).timeout());
}

// Each source is allocated on the heap and destroyed before its copy is read. So each copy must
// hold its own text and fields rather than point into the source.
TEST(usb_exception, copies_keep_message_and_field_after_the_source_is_gone) {
    std::unique_ptr<usb::timeout_exception> t(new usb::timeout_exception(1500));
    std::unique_ptr<usb::not_found_exception> n(new usb::not_found_exception("interface{id: 4}"));
    std::unique_ptr<usb::unconfigured_exception> u(
        new usb::unconfigured_exception("USB configuration"));
    std::unique_ptr<usb::uninitialized_exception> i(new usb::uninitialized_exception("x"));
    std::unique_ptr<usb::unopen_exception> o(new usb::unopen_exception("y"));
    usb::timeout_exception tc(*t);
    usb::not_found_exception nc(*n);
    usb::unconfigured_exception uc(*u);
    usb::uninitialized_exception ic(*i);
    usb::unopen_exception oc(*o);
    t.reset();
    n.reset();
    u.reset();
    i.reset();
    o.reset();
    EXPECT_STREQ("a USB error occured: operation exceeded timeout: 1500 milliseconds", tc.what());
    EXPECT_EQ(1500u, tc.timeout());
    EXPECT_STREQ("a USB error occured: interface{id: 4} not found", nc.what());
    EXPECT_STREQ("interface{id: 4}", nc.item_not_found());
    EXPECT_STREQ("USB configuration", uc.missing_config());
    EXPECT_STREQ("x", ic.class_name());
    EXPECT_STREQ("y", oc.class_name());

    // Each time-out object has its own text, valid while it lives.
    usb::timeout_exception a(10), b(20);
    // The pointer is taken before b's what() runs and must still show a's text. So the two objects
    // cannot share one text buffer.
    const char* text_a = a.what();
    (void)b.what();
    EXPECT_STREQ("a USB error occured: operation exceeded timeout: 10 milliseconds", text_a);
}

// Caught by reference to a base class, the thrown derived object still gives its own what() text.
TEST(usb_exception, thrown_classes_are_caught_as_the_root_and_as_runtime_error) {
    try {
        throw usb::timeout_exception(7);
    } catch (const usb::exception& e) {
        EXPECT_STREQ("a USB error occured: operation exceeded timeout: 7 milliseconds", e.what());
    }
    try {
        throw usb::busy_exception();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("a USB error occured: device is busy", e.what());
    }
}

} // namespace
