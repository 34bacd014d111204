/*
 * Defines libusb's C functions inside the test program over one process-wide state guarded by a
 * mutex, with devices plugged from the tests' side as specs. Every library call is logged with its
 * arguments and result, may be replaced by an injected error, and checks its pointers, reporting
 * misuse as a gtest failure instead of following a bad pointer. References, open handles, claims,
 * kernel drivers, config descriptors, device lists and transfers are all tracked, so tests can
 * assert that nothing is left held. Hot-plug news and finished asynchronous transfers queue until
 * a thread calls libusb_handle_events_completed, which delivers them to their callbacks.
 */
#include "support/libusb_double.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

// The library's opaque types, as the double models them.
struct libusb_context {
    // Cleared by libusb_exit; the object stays in the state's list, so a second exit or a device
    // listing on it is caught.
    bool live = true;
};

// One device as the double models it. The object outlives its last reference, so a later use of
// the pointer is reported rather than followed into freed memory.
struct libusb_device {
    // Given by plug, counting from 1; the tests name devices by it.
    int id = 0;
    libusb_double::device_spec spec;
    int refs = 1; // the bus's reference
    // Cleared by unplug. Calls through handles then fail with LIBUSB_ERROR_NO_DEVICE, and device
    // lists leave the device out.
    bool plugged = true;
    // Set when refs reaches 0 and never cleared, so any later call with the pointer fails the
    // test.
    bool freed = false;
    // The bConfigurationValue in use; 0 means unconfigured.
    int active_configuration = 0;
    // Interface numbers bound to a kernel driver; they block claims and configuration changes.
    std::set<int> kernel_drivers;
};

// Kept after libusb_close with open false, so a call on a closed handle is recognised.
struct libusb_device_handle {
    libusb_device* device = nullptr;
    bool open = true;
    // Interfaces this handle has claimed; libusb_close empties it.
    std::set<int> claimed;
};

namespace {

// Owns every array a built libusb_config_descriptor points into. Because it is held through a
// unique_ptr, those pointers and the descriptor's own address stay valid until
// libusb_free_config_descriptor erases it.
struct config_block {
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    std::vector<std::vector<libusb_interface_descriptor>> alt_settings;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

// One registration; vendor and product keep LIBUSB_HOTPLUG_MATCH_ANY to accept any device.
struct hotplug_callback {
    libusb_hotplug_callback_handle handle = 0;
    libusb_context* context = nullptr;
    int events = 0;
    int vendor_id = LIBUSB_HOTPLUG_MATCH_ANY;
    int product_id = LIBUSB_HOTPLUG_MATCH_ANY;
    libusb_hotplug_callback_fn callback = nullptr;
    void* user_data = nullptr;
};

// An arrival or departure waiting for libusb_handle_events_completed to deliver it.
struct hotplug_news {
    libusb_device* device; // referenced until delivered
    libusb_hotplug_event event;
};

// Replaces calls to the named function with code. Unless remaining is 0, it counts matching calls
// down and fires once, on the call that brings it to 0.
struct injected_error {
    std::string function;
    int remaining; // 0: every call
    int code;
};

// Everything the double knows, guarded by mutex; the library functions and the tests' side lock
// it, but bulk handlers run unlocked.
struct double_state {
    std::mutex mutex;
    std::vector<std::unique_ptr<libusb_device>> devices; // also the freed ones, until reset
    std::vector<std::unique_ptr<libusb_device_handle>> handles;
    std::vector<std::unique_ptr<libusb_context>> contexts;
    // Counts libusb_init(NULL) calls not yet matched by libusb_exit(NULL); the default context is
    // live while this is above 0.
    int default_context_users = 0;
    // Arrays from libusb_get_device_list not yet freed; reset frees whatever is left.
    std::set<libusb_device**> device_lists;
    // Built descriptors, keyed by the pointer handed out, until they are freed.
    std::map<const libusb_config_descriptor*, std::unique_ptr<config_block>> config_descriptors;
    // Hot-plug support is absent by default: libusb_hotplug_register_callback fails with
    // LIBUSB_ERROR_NOT_SUPPORTED until a test adds LIBUSB_CAP_HAS_HOTPLUG.
    std::set<uint32_t> capabilities{LIBUSB_CAP_HAS_CAPABILITY,
                                    LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER};
    // One entry per logged call, in call order; an entry's index is what fail_call_at names.
    std::vector<libusb_double::call> log;
    std::vector<injected_error> injected;
    // Errors aimed at one log index; they take precedence over those in injected.
    std::map<std::size_t, int> injected_at;
    // The id the next plug gives; reset returns it to 1, so ids repeat across tests.
    int next_id = 1;

    // Event handling: news and finished transfers wait here until a thread
    // handles events, which then calls their callbacks.
    std::condition_variable events;
    // Kept in registration order, which is also the order in which callbacks hear each piece of
    // news.
    std::vector<hotplug_callback> hotplug_callbacks;
    libusb_hotplug_callback_handle next_hotplug_handle = 1;
    std::deque<hotplug_news> news;
    std::set<libusb_transfer*> transfers;  // allocated, not yet freed
    std::set<libusb_transfer*> in_flight;  // submitted, callback not yet called
    std::deque<libusb_transfer*> finished; // to be called back
    std::set<libusb_context*> interrupted; // libusb_interrupt_event_handler pending
};

double_state& state() {
    // Never destroyed: a refresh thread may still call in while the program exits.
    static double_state* s = new double_state;
    return *s;
}

using lock = std::lock_guard<std::mutex>;

// Logs a call and tells whether an injected error replaces it. Call with the mutex held.
std::optional<int> begin_call(double_state& s, const char* function, std::vector<long long> args,
                              std::size_t* index = nullptr) {
    // The new entry's index is taken before the push. A caller that unlocks before finishing
    // writes its result through this index instead of log.back().
    std::size_t at = s.log.size();
    s.log.push_back({function, std::move(args), 0});
    if (index)
        *index = at;
    std::optional<int> code;
    // An error aimed at this exact index wins and is used up.
    auto it = s.injected_at.find(at);
    if (it != s.injected_at.end()) {
        code = it->second;
        s.injected_at.erase(it);
    }
    // Every matching countdown ticks even when an error is already chosen, so counts stay in step
    // with the calls. Example: fail_call("libusb_open", code, 2) stores remaining 2; the first
    // libusb_open takes it to 1 and runs normally, and the second reaches 0, returns code and
    // erases the entry.
    for (auto e = s.injected.begin(); e != s.injected.end();) {
        // A standing error never runs out; among several for one function, the first registered
        // wins.
        if (e->function == function && e->remaining == 0) {
            if (!code)
                code = e->code;
            ++e;
        } else if (e->function == function && --e->remaining == 0) {
            if (!code)
                code = e->code;
            e = s.injected.erase(e);
        } else {
            ++e;
        }
    }
    // The log shows the injected code as the result. The caller returns it without doing the
    // call's work.
    if (code)
        s.log[at].result = *code;
    return code;
}

// Writes the result to the newest log entry. This is correct only while the lock has been held
// since begin_call, so that no other call was logged in between. Successful results of 0 need no
// finish, because begin_call logs 0.
int finish(double_state& s, int result) {
    s.log.back().result = result;
    return result;
}

// Looks a device up by its test-side id, freed ones included; an unknown id fails the test and
// gives null.
libusb_device* find_device(double_state& s, int id) {
    for (auto& d : s.devices)
        if (d->id == id)
            return d.get();
    ADD_FAILURE() << "libusb double: no device with id " << id;
    return nullptr;
}

// A device pointer handed to the library: known and not yet freed.
bool valid_device(double_state& s, libusb_device* dev, const char* function) {
    // Compares the pointer with every device plugged since reset, so a stale pointer is matched to
    // its kept object before anything is read through it.
    for (auto& d : s.devices) {
        if (d.get() == dev) {
            if (dev->freed)
                ADD_FAILURE() << "libusb double: " << function << " on device " << dev->id
                              << ", which was freed (its last reference was dropped)";
            return !dev->freed;
        }
    }
    ADD_FAILURE() << "libusb double: " << function << " on an unknown device pointer";
    return false;
}

// The same check for handles: a closed handle is known but refused.
bool valid_handle(double_state& s, libusb_device_handle* h, const char* function) {
    for (auto& o : s.handles) {
        if (o.get() == h) {
            if (!h->open)
                ADD_FAILURE() << "libusb double: " << function << " on a closed handle of device "
                              << h->device->id;
            return h->open;
        }
    }
    ADD_FAILURE() << "libusb double: " << function << " on an unknown handle";
    return false;
}

// The checks every call on a handle starts with; 0 when it may go on.
int handle_check(double_state& s, libusb_device_handle* h, const char* function) {
    // An invalid handle gives LIBUSB_ERROR_INVALID_PARAM and an unplugged device
    // LIBUSB_ERROR_NO_DEVICE, both logged as the result; callers return any nonzero value straight
    // away.
    if (!valid_handle(s, h, function))
        return finish(s, LIBUSB_ERROR_INVALID_PARAM);
    if (!h->device->plugged)
        return finish(s, LIBUSB_ERROR_NO_DEVICE);
    return 0;
}

// A null pointer is logged as -1.
long long id_of(libusb_device* dev) {
    return dev ? dev->id : -1;
}
long long id_of(libusb_device_handle* h) {
    return h && h->device ? h->device->id : -1;
}

// At zero the device is only marked freed; the object stays in devices until reset, so stale
// pointers can still be recognised.
void drop_reference(libusb_device* dev) {
    if (--dev->refs == 0)
        dev->freed = true;
}

// Drops the news that no callback is left to hear. Call with the mutex held.
void drop_unheard_news(double_state& s) {
    // News stays while any callback is registered, even one whose filters will not match it.
    if (!s.hotplug_callbacks.empty())
        return;
    // Each queued item holds a reference, which is given back here; an unplugged device may become
    // freed now.
    for (const hotplug_news& n : s.news)
        drop_reference(n.device);
    s.news.clear();
}

// Queues news of a device for the hot-plug callbacks. Call with the mutex held.
void queue_news(double_state& s, libusb_device* dev, libusb_hotplug_event event) {
    // With no callback registered, a change leaves no news, so a callback registered later never
    // hears of devices plugged before it.
    if (s.hotplug_callbacks.empty())
        return;
    // The reference keeps an unplugged device from being marked freed before its departure news is
    // delivered.
    ++dev->refs;
    s.news.push_back({dev, event});
    // Wakes a thread blocked in libusb_handle_events_completed.
    s.events.notify_all();
}

// Gives the configuration spec whose value matches the active one, or null when the device is
// unconfigured or no spec matches.
const libusb_double::configuration_spec* active_config(const libusb_device* dev) {
    for (auto& c : dev->spec.configurations)
        if (c.value == dev->active_configuration)
            return &c;
    return nullptr;
}

// An interface counts as present only if some alternate setting of the active configuration has
// its number.
bool has_interface(const libusb_device* dev, int number) {
    const auto* c = active_config(dev);
    if (!c)
        return false;
    for (auto& i : c->interfaces)
        for (auto& a : i.alt_settings)
            if (a.interface_number == number)
                return true;
    return false;
}

// The interface of the active configuration that holds an endpoint, or -1.
int interface_of_endpoint(const libusb_device* dev, unsigned char endpoint) {
    const auto* c = active_config(dev);
    if (!c)
        return -1;
    // Every alternate setting is searched, and the first one holding the address gives the
    // interface number.
    for (auto& i : c->interfaces)
        for (auto& a : i.alt_settings)
            for (auto& e : a.endpoints)
                if (e.address == endpoint)
                    return a.interface_number;
    return -1;
}

// Only open handles count, so closing a handle releases its claims for everyone.
bool claimed_by_any(double_state& s, const libusb_device* dev, int number) {
    for (auto& h : s.handles)
        if (h->open && h->device == dev && h->claimed.count(number))
            return true;
    return false;
}

// Turns a configuration spec into libusb's nested descriptor structs, whose arrays are owned by
// the returned block.
std::unique_ptr<config_block> build_config(const libusb_double::configuration_spec& c) {
    auto b = std::make_unique<config_block>();
    b->interfaces.resize(c.interfaces.size());
    b->alt_settings.resize(c.interfaces.size());
    b->endpoints.resize(c.interfaces.size());
    // wTotalLength adds up every descriptor's length. For the spec from programmer(), with one
    // interface, one alternate setting and two endpoints, that is 9 + 9 + 2 × 7 = 32 bytes.
    int total = LIBUSB_DT_CONFIG_SIZE;
    for (std::size_t i = 0; i < c.interfaces.size(); ++i) {
        const auto& alts = c.interfaces[i].alt_settings;
        // All outer vectors are sized before any pointer into them is taken, and none grows
        // afterwards, so the pointers stored in the descriptors stay valid.
        b->alt_settings[i].resize(alts.size());
        b->endpoints[i].resize(alts.size());
        for (std::size_t k = 0; k < alts.size(); ++k) {
            auto& eps = b->endpoints[i][k];
            for (const auto& e : alts[k].endpoints) {
                libusb_endpoint_descriptor d{};
                d.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                d.bDescriptorType = LIBUSB_DT_ENDPOINT;
                d.bEndpointAddress = e.address;
                d.bmAttributes = e.attributes;
                d.wMaxPacketSize = e.max_packet_size;
                eps.push_back(d);
                total += LIBUSB_DT_ENDPOINT_SIZE;
            }
            // The interface descriptor is filled only after all its endpoints are pushed, so its
            // endpoint pointer sees the final array.
            libusb_interface_descriptor& a = b->alt_settings[i][k];
            a = libusb_interface_descriptor{};
            a.bLength = LIBUSB_DT_INTERFACE_SIZE;
            a.bDescriptorType = LIBUSB_DT_INTERFACE;
            a.bInterfaceNumber = alts[k].interface_number;
            a.bAlternateSetting = alts[k].alternate_setting;
            a.bNumEndpoints = static_cast<uint8_t>(eps.size());
            a.bInterfaceClass = alts[k].interface_class;
            // An alternate setting without endpoints gets a null array pointer.
            a.endpoint = eps.empty() ? nullptr : eps.data();
            total += LIBUSB_DT_INTERFACE_SIZE;
        }
        b->interfaces[i].altsetting =
            b->alt_settings[i].empty() ? nullptr : b->alt_settings[i].data();
        b->interfaces[i].num_altsetting = static_cast<int>(b->alt_settings[i].size());
    }
    libusb_config_descriptor& d = b->config;
    d.bLength = LIBUSB_DT_CONFIG_SIZE;
    d.bDescriptorType = LIBUSB_DT_CONFIG;
    d.wTotalLength = static_cast<uint16_t>(total);
    d.bNumInterfaces = static_cast<uint8_t>(c.interfaces.size());
    d.bConfigurationValue = c.value;
    d.bmAttributes = c.attributes;
    d.MaxPower = c.max_power;
    d.interface = b->interfaces.empty() ? nullptr : b->interfaces.data();
    return b;
}

} // namespace

// ---- The library's functions ----

extern "C" {

// A null ctx adds a user of the default context; otherwise a new context object is made and handed
// out. An injected failure leaves no context set up.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code = begin_call(s, "libusb_init", {}))
        return *code;
    if (!ctx) {
        ++s.default_context_users;
        return 0;
    }
    s.contexts.push_back(std::make_unique<libusb_context>());
    *ctx = s.contexts.back().get();
    return 0;
}

// The result of begin_call is ignored here, so an error injected for libusb_exit changes only the
// logged result.
void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    auto& s = state();
    lock l(s.mutex);
    begin_call(s, "libusb_exit", {});
    // Exiting the default context more often than it was set up fails the test instead of going
    // negative.
    if (!ctx) {
        if (s.default_context_users > 0)
            --s.default_context_users;
        else
            ADD_FAILURE() << "libusb double: libusb_exit on the default context, never set up";
        return;
    }
    for (auto& c : s.contexts) {
        if (c.get() == ctx) {
            if (!ctx->live)
                ADD_FAILURE() << "libusb double: libusb_exit twice on one context";
            // The context is only marked dead and kept, so a second exit is recognised.
            ctx->live = false;
            // As the library does, its hot-plug callbacks go with it.
            auto& callbacks = s.hotplug_callbacks;
            callbacks.erase(
                std::remove_if(callbacks.begin(), callbacks.end(),
                               [&](const hotplug_callback& c) { return c.context == ctx; }),
                callbacks.end());
            // Removing this context's callbacks may leave none, and then queued news is dropped
            // along with its references.
            drop_unheard_news(s);
            return;
        }
    }
    ADD_FAILURE() << "libusb double: libusb_exit on an unknown context";
}

// Accepts every option and ignores its value; only the option number is logged.
int LIBUSB_CALL libusb_set_option(libusb_context* ctx, enum libusb_option option, ...) {
    (void)ctx;
    auto& s = state();
    lock l(s.mutex);
    if (auto code = begin_call(s, "libusb_set_option", {static_cast<long long>(option)}))
        return *code;
    return 0;
}

// Answers from the capability set, which tests change through set_capability.
int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code = begin_call(s, "libusb_has_capability", {capability}))
        return *code;
    return finish(s, s.capabilities.count(capability) ? 1 : 0);
}

// The log entry is made under the lock, which is released before the switch because nothing after
// it touches the state.
const char* LIBUSB_CALL libusb_error_name(int errcode) {
    {
        auto& s = state();
        lock l(s.mutex);
        begin_call(s, "libusb_error_name", {errcode});
    }
    switch (errcode) {
    // Success and LIBUSB_TRANSFER_COMPLETED are both 0, so they share one name. The other transfer
    // statuses are positive and error codes negative, so one switch holds both.
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR:
        return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED:
        return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL:
        return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "LIBUSB_TRANSFER_OVERFLOW";
    // Any other code, such as an arbitrary injected one, gets this fixed name.
    default:
        return "**UNKNOWN**";
    }
}

// Gives the code's name rather than a sentence, and is logged as a libusb_error_name call.
const char* LIBUSB_CALL libusb_strerror(int errcode) {
    return libusb_error_name(errcode);
}

// Neither locked nor logged; returns a fixed struct with static lifetime.
const libusb_version* LIBUSB_CALL libusb_get_version(void) {
    static const libusb_version version = {1, 0, 26, 0, "", "http://libusb.info"};
    return &version;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code = begin_call(s, "libusb_get_device_list", {}))
        return *code;
    // A null ctx is live while the default context has users. A non-null one is live only if it is
    // among the contexts and has not exited, so an unknown pointer counts as not set up.
    bool live = ctx ? false : s.default_context_users > 0;
    for (auto& c : s.contexts)
        if (c.get() == ctx)
            live = c->live;
    if (!live) {
        ADD_FAILURE() << "libusb double: libusb_get_device_list on a context that is not set up";
        return finish(s, LIBUSB_ERROR_INVALID_PARAM);
    }
    // Unplugged devices are left out, even while references keep them alive.
    std::vector<libusb_device*> plugged;
    for (auto& d : s.devices)
        if (d->plugged)
            plugged.push_back(d.get());
    // The array ends in a null pointer. Each listed device gains a reference, which
    // libusb_free_device_list drops when unref_devices is set.
    auto** out = new libusb_device*[plugged.size() + 1];
    for (std::size_t i = 0; i < plugged.size(); ++i) {
        out[i] = plugged[i];
        ++plugged[i]->refs;
    }
    out[plugged.size()] = nullptr;
    s.device_lists.insert(out);
    *list = out;
    // The count excludes the terminating null.
    return finish(s, static_cast<int>(plugged.size()));
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    auto& s = state();
    lock l(s.mutex);
    begin_call(s, "libusb_free_device_list", {unref_devices});
    if (!list)
        return;
    // An unknown list, whether freed twice or never handed out, fails the test and is left alone.
    if (!s.device_lists.erase(list)) {
        ADD_FAILURE() << "libusb double: libusb_free_device_list on an unknown list";
        return;
    }
    // Without unref_devices, the listing's references stay, and held_references shows them.
    if (unref_devices)
        for (libusb_device** d = list; *d; ++d)
            if (valid_device(s, *d, "libusb_free_device_list"))
                drop_reference(*d);
    delete[] list;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    auto& s = state();
    lock l(s.mutex);
    // An invalid pointer is returned unchanged after failing the test.
    begin_call(s, "libusb_ref_device", {id_of(dev)});
    if (valid_device(s, dev, "libusb_ref_device"))
        ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    auto& s = state();
    lock l(s.mutex);
    begin_call(s, "libusb_unref_device", {id_of(dev)});
    if (!dev || !valid_device(s, dev, "libusb_unref_device"))
        return;
    // While a device is plugged, the bus holds one reference, so refs of 1 means the caller owns
    // none: the unref fails the test and changes nothing. Once the device is unplugged, the bus's
    // reference is already gone and any remaining one may be dropped.
    if (dev->plugged && dev->refs <= 1) {
        ADD_FAILURE() << "libusb double: libusb_unref_device drops a reference on device "
                      << dev->id << " that nobody took";
        return;
    }
    drop_reference(dev);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    auto& s = state();
    lock l(s.mutex);
    begin_call(s, "libusb_get_bus_number", {id_of(dev)});
    // Gives 0 for an invalid device after failing the test.
    return valid_device(s, dev, "libusb_get_bus_number") ? dev->spec.bus_number : 0;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    auto& s = state();
    lock l(s.mutex);
    begin_call(s, "libusb_get_device_address", {id_of(dev)});
    return valid_device(s, dev, "libusb_get_device_address") ? dev->spec.device_address : 0;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                             struct libusb_device_descriptor* desc) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code = begin_call(s, "libusb_get_device_descriptor", {id_of(dev)}))
        return *code;
    if (!valid_device(s, dev, "libusb_get_device_descriptor"))
        return finish(s, LIBUSB_ERROR_INVALID_PARAM);
    *desc = dev->spec.descriptor;
    desc->bNumConfigurations = static_cast<uint8_t>(dev->spec.configurations.size());
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                             struct libusb_config_descriptor** config) {
    auto& s = state();
    lock l(s.mutex);
    // config_index is a position in the spec's list, not a bConfigurationValue; past the end gives
    // LIBUSB_ERROR_NOT_FOUND.
    if (auto code = begin_call(s, "libusb_get_config_descriptor", {id_of(dev), config_index}))
        return *code;
    if (!valid_device(s, dev, "libusb_get_config_descriptor"))
        return finish(s, LIBUSB_ERROR_INVALID_PARAM);
    if (config_index >= dev->spec.configurations.size())
        return finish(s, LIBUSB_ERROR_NOT_FOUND);
    // Each call builds a fresh block, so two calls give two descriptors, each to be freed.
    auto block = build_config(dev->spec.configurations[config_index]);
    *config = &block->config;
    // The map keeps the block alive, and the pointer already handed out stays the same after the
    // move; outstanding_config_descriptors counts these entries.
    s.config_descriptors[&block->config] = std::move(block);
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    auto& s = state();
    lock l(s.mutex);
    // Logs the descriptor's configuration value, or -1 for null; a null descriptor is accepted
    // without complaint.
    begin_call(s, "libusb_free_config_descriptor",
               {config ? static_cast<long long>(config->bConfigurationValue) : -1});
    if (config && !s.config_descriptors.erase(config))
        ADD_FAILURE() << "libusb double: libusb_free_config_descriptor on an unknown descriptor";
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code = begin_call(s, "libusb_open", {id_of(dev)}))
        return *code;
    if (!valid_device(s, dev, "libusb_open"))
        return finish(s, LIBUSB_ERROR_INVALID_PARAM);
    // An unplugged device is refused with LIBUSB_ERROR_NO_DEVICE, even while references keep it
    // alive.
    if (!dev->plugged)
        return finish(s, LIBUSB_ERROR_NO_DEVICE);
    s.handles.push_back(std::make_unique<libusb_device_handle>());
    s.handles.back()->device = dev;
    // The handle holds a reference on its device until libusb_close.
    ++dev->refs;
    *dev_handle = s.handles.back().get();
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
    auto& s = state();
    lock l(s.mutex);
    begin_call(s, "libusb_close", {id_of(dev_handle)});
    if (!dev_handle || !valid_handle(s, dev_handle, "libusb_close"))
        return;
    // Only the claims go; kernel drivers detached through this handle stay detached.
    dev_handle->open = false;
    dev_handle->claimed.clear();
    drop_reference(dev_handle->device);
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* dev_handle) {
    auto& s = state();
    lock l(s.mutex);
    begin_call(s, "libusb_get_device", {id_of(dev_handle)});
    // No reference is taken for the device returned.
    return valid_handle(s, dev_handle, "libusb_get_device") ? dev_handle->device : nullptr;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle,
                                                   uint8_t desc_index, unsigned char* data,
                                                   int length) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code = begin_call(s, "libusb_get_string_descriptor_ascii",
                               {id_of(dev_handle), desc_index, length}))
        return *code;
    if (int r = handle_check(s, dev_handle, "libusb_get_string_descriptor_ascii"))
        return r;
    // Index 0 is refused, as are a non-positive length and a null buffer.
    if (desc_index == 0 || length <= 0 || !data)
        return finish(s, LIBUSB_ERROR_INVALID_PARAM);
    auto it = dev_handle->device->spec.strings.find(desc_index);
    if (it == dev_handle->device->spec.strings.end())
        return finish(s, LIBUSB_ERROR_PIPE); // the device stalls the request
    int n = 0;
    // Copies at most length - 1 characters, replaces any byte of 0x80 or above with '?', and ends
    // with a NUL. For text "abcdef" and length 4, the buffer gets "abc" and the call returns 3,
    // the count without the NUL.
    for (char c : it->second) {
        if (n >= length - 1)
            break;
        unsigned char u = static_cast<unsigned char>(c);
        data[n++] = u < 0x80 ? u : '?';
    }
    data[n] = 0;
    return finish(s, n);
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* dev_handle,
                                            int interface_number) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code =
            begin_call(s, "libusb_kernel_driver_active", {id_of(dev_handle), interface_number}))
        return *code;
    if (int r = handle_check(s, dev_handle, "libusb_kernel_driver_active"))
        return r;
    // Gives 1 when a kernel driver is bound to the interface, else 0; the interface need not
    // exist.
    return finish(s, dev_handle->device->kernel_drivers.count(interface_number) ? 1 : 0);
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* dev_handle,
                                            int interface_number) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code =
            begin_call(s, "libusb_detach_kernel_driver", {id_of(dev_handle), interface_number}))
        return *code;
    if (int r = handle_check(s, dev_handle, "libusb_detach_kernel_driver"))
        return r;
    // Gives LIBUSB_ERROR_NOT_FOUND when no driver is bound, whether or not the interface exists.
    if (!dev_handle->device->kernel_drivers.erase(interface_number))
        return finish(s, LIBUSB_ERROR_NOT_FOUND);
    return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* dev_handle,
                                            int interface_number) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code =
            begin_call(s, "libusb_attach_kernel_driver", {id_of(dev_handle), interface_number}))
        return *code;
    if (int r = handle_check(s, dev_handle, "libusb_attach_kernel_driver"))
        return r;
    libusb_device* dev = dev_handle->device;
    if (!has_interface(dev, interface_number))
        return finish(s, LIBUSB_ERROR_NOT_FOUND);
    // A driver already bound, or a claim by any open handle, gives LIBUSB_ERROR_BUSY.
    if (dev->kernel_drivers.count(interface_number) || claimed_by_any(s, dev, interface_number))
        return finish(s, LIBUSB_ERROR_BUSY);
    dev->kernel_drivers.insert(interface_number);
    return 0;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* dev_handle, int* config) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code = begin_call(s, "libusb_get_configuration", {id_of(dev_handle)}))
        return *code;
    if (int r = handle_check(s, dev_handle, "libusb_get_configuration"))
        return r;
    *config = dev_handle->device->active_configuration;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* dev_handle, int configuration) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code = begin_call(s, "libusb_set_configuration", {id_of(dev_handle), configuration}))
        return *code;
    if (int r = handle_check(s, dev_handle, "libusb_set_configuration"))
        return r;
    // The busy check covers every interface of the active configuration. Even re-selecting the
    // active configuration fails while one of its interfaces is claimed.
    libusb_device* dev = dev_handle->device;
    // Refused while an interface of the active configuration is claimed or bound to a kernel
    // driver.
    if (const auto* c = active_config(dev))
        for (auto& i : c->interfaces)
            for (auto& a : i.alt_settings)
                if (claimed_by_any(s, dev, a.interface_number) ||
                    dev->kernel_drivers.count(a.interface_number))
                    return finish(s, LIBUSB_ERROR_BUSY);
    // -1 and 0 both leave the device unconfigured; any other value must match a configuration in
    // the spec.
    if (configuration == -1 || configuration == 0) {
        dev->active_configuration = 0;
        return 0;
    }
    for (auto& c : dev->spec.configurations) {
        if (c.value == configuration) {
            dev->active_configuration = configuration;
            return 0;
        }
    }
    return finish(s, LIBUSB_ERROR_NOT_FOUND);
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code = begin_call(s, "libusb_claim_interface", {id_of(dev_handle), interface_number}))
        return *code;
    if (int r = handle_check(s, dev_handle, "libusb_claim_interface"))
        return r;
    libusb_device* dev = dev_handle->device;
    // The interface must exist in the active configuration, so claiming on an unconfigured device
    // gives LIBUSB_ERROR_NOT_FOUND.
    if (!has_interface(dev, interface_number))
        return finish(s, LIBUSB_ERROR_NOT_FOUND);
    // Claiming again through the same handle succeeds and changes nothing.
    if (dev_handle->claimed.count(interface_number))
        return 0;
    // A bound kernel driver or another handle's claim gives LIBUSB_ERROR_BUSY, so the driver must
    // be detached first.
    if (dev->kernel_drivers.count(interface_number) || claimed_by_any(s, dev, interface_number))
        return finish(s, LIBUSB_ERROR_BUSY);
    dev_handle->claimed.insert(interface_number);
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    auto& s = state();
    lock l(s.mutex);
    if (auto code =
            begin_call(s, "libusb_release_interface", {id_of(dev_handle), interface_number}))
        return *code;
    // Only the handle is checked, not the plug, so an interface can still be released after
    // unplugging: the claim is dropped and LIBUSB_ERROR_NO_DEVICE is returned.
    if (!valid_handle(s, dev_handle, "libusb_release_interface"))
        return finish(s, LIBUSB_ERROR_INVALID_PARAM);
    if (!dev_handle->claimed.erase(interface_number))
        return finish(s, LIBUSB_ERROR_NOT_FOUND);
    return dev_handle->device->plugged ? 0 : finish(s, LIBUSB_ERROR_NO_DEVICE);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                                     unsigned char* data, int length, int* actual_length,
                                     unsigned int timeout) {
    auto& s = state();
    // The log index lets the result reach this call's entry after the lock was given up, when
    // other calls may have been logged.
    std::size_t index = 0;
    libusb_double::bulk_handler handler;
    {
        lock l(s.mutex);
        // Zeroed first, so every early return, injected errors included, reports no bytes moved.
        if (actual_length)
            *actual_length = 0;
        if (auto code = begin_call(s, "libusb_bulk_transfer",
                                   {id_of(dev_handle), endpoint, length, timeout}, &index))
            return *code;
        if (int r = handle_check(s, dev_handle, "libusb_bulk_transfer"))
            return r;
        if (length < 0 || (length > 0 && !data))
            return finish(s, LIBUSB_ERROR_INVALID_PARAM);
        // An endpoint that no interface of the active configuration holds also gives
        // LIBUSB_ERROR_NOT_FOUND.
        int owner = interface_of_endpoint(dev_handle->device, endpoint);
        // The double insists that the interface holding the endpoint is claimed.
        if (owner < 0 || !dev_handle->claimed.count(owner))
            return finish(s, LIBUSB_ERROR_NOT_FOUND);
        // The handler is copied so it can run without the lock; it may block, or call the tests'
        // side, such as unplug, without deadlock.
        handler = dev_handle->device->spec.bulk;
    }
    // A device without a handler times out with nothing moved.
    libusb_double::bulk_result r{LIBUSB_ERROR_TIMEOUT, 0};
    if (handler)
        r = handler(endpoint, data, length, timeout);
    // The handler's count is clamped to 0..length: a handler claiming 100 bytes on a 64-byte read
    // reports 64, and one giving -5 reports 0.
    r.transferred = std::max(0, std::min(r.transferred, length));
    if (actual_length)
        *actual_length = r.transferred;
    lock l(s.mutex);
    // The entry is gone if the log was cleared while the handler ran; otherwise it gets the result
    // and the transferred count as an extra argument.
    if (index < s.log.size()) {
        s.log[index].result = r.result;
        s.log[index].args.push_back(r.transferred);
    }
    return r.result;
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags,
                                                 int vendor_id, int product_id, int dev_class,
                                                 libusb_hotplug_callback_fn cb_fn, void* user_data,
                                                 libusb_hotplug_callback_handle* callback_handle) {
    (void)flags;
    (void)dev_class;
    auto& s = state();
    lock l(s.mutex);
    // Only events and vendor_id are logged. flags and dev_class are not looked at, so devices
    // already present are not announced at registration.
    if (auto code = begin_call(s, "libusb_hotplug_register_callback", {events, vendor_id}))
        return *code;
    if (!s.capabilities.count(LIBUSB_CAP_HAS_HOTPLUG))
        return finish(s, LIBUSB_ERROR_NOT_SUPPORTED);
    hotplug_callback c;
    // Handle numbers increase with each registration; reset does not restart them.
    c.handle = s.next_hotplug_handle++;
    c.context = ctx;
    c.events = events;
    c.vendor_id = vendor_id;
    c.product_id = product_id;
    c.callback = cb_fn;
    c.user_data = user_data;
    s.hotplug_callbacks.push_back(c);
    if (callback_handle)
        *callback_handle = c.handle;
    return 0;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context* ctx,
                                                    libusb_hotplug_callback_handle handle) {
    auto& s = state();
    lock l(s.mutex);
    begin_call(s, "libusb_hotplug_deregister_callback", {handle});
    auto& callbacks = s.hotplug_callbacks;
    // An unknown handle, or one registered on another context, fails the test.
    const auto before = callbacks.size();
    callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                   [&](const hotplug_callback& c) {
                                       return c.context == ctx && c.handle == handle;
                                   }),
                    callbacks.end());
    if (callbacks.size() == before)
        ADD_FAILURE() << "libusb double: deregistering an unknown hot-plug callback";
    // When the last callback goes, queued news is dropped with its references, and waiting event
    // handlers are woken.
    drop_unheard_news(s);
    s.events.notify_all();
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) {
    auto& s = state();
    lock l(s.mutex);
    begin_call(s, "libusb_interrupt_event_handler", {});
    // The mark stays until the next libusb_handle_events_completed on that context, which then
    // returns at once.
    s.interrupted.insert(ctx);
    s.events.notify_all();
}

// Callbacks are called with the double's lock held: they must not call the
// library (the program's only set a flag or wake a thread).
int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    auto& s = state();
    std::unique_lock<std::mutex> l(s.mutex);
    // There is work when the caller's flag is set, news or finished transfers are queued, or this
    // context was interrupted.
    const auto work = [&] {
        return (completed && *completed) || !s.news.empty() || !s.finished.empty() ||
               s.interrupted.count(ctx);
    };
    // As the library does, return after a while even when nothing happens.
    s.events.wait_for(l, std::chrono::seconds(60), work);
    // An interruption ends the call before any delivery; queued news and transfers wait for the
    // next call.
    if (s.interrupted.erase(ctx))
        return 0;
    while (!s.news.empty()) {
        // News is delivered in order of arrival, each item to every callback whose event mask,
        // vendor and product match.
        const hotplug_news n = s.news.front();
        s.news.pop_front();
        for (const hotplug_callback& c : std::vector<hotplug_callback>(s.hotplug_callbacks)) {
            const auto& d = n.device->spec.descriptor;
            if (!(c.events & n.event) ||
                (c.vendor_id != LIBUSB_HOTPLUG_MATCH_ANY && c.vendor_id != d.idVendor) ||
                (c.product_id != LIBUSB_HOTPLUG_MATCH_ANY && c.product_id != d.idProduct))
                continue;
            // The device pointer is valid here because the news item holds a reference.
            c.callback(c.context, n.device, n.event, c.user_data);
        }
        // Giving that reference back may mark an unplugged device freed.
        drop_reference(n.device);
    }
    while (!s.finished.empty()) {
        libusb_transfer* t = s.finished.front();
        s.finished.pop_front();
        // A transfer leaves in_flight before its callback. From then on libusb_cancel_transfer
        // gives LIBUSB_ERROR_NOT_FOUND, and the transfer may be submitted again.
        s.in_flight.erase(t);
        t->callback(t);
    }
    // Wakes other threads waiting here, so they check their completed flags again.
    s.events.notify_all();
    return 0;
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    auto& s = state();
    lock l(s.mutex);
    // An injected error makes this return null; the code shows only in the log.
    if (auto code = begin_call(s, "libusb_alloc_transfer", {iso_packets}))
        return nullptr;
    // calloc gives a zeroed transfer, and libusb_free_transfer releases it with free to match.
    auto* t = static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
    s.transfers.insert(t);
    return t;
}

// Unlike most calls, this one is not logged.
void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
    auto& s = state();
    lock l(s.mutex);
    if (!transfer)
        return;
    if (!s.transfers.erase(transfer)) {
        ADD_FAILURE() << "libusb double: freeing an unknown transfer";
        return;
    }
    // A transfer still in flight fails the test but is freed all the same.
    if (s.in_flight.count(transfer))
        ADD_FAILURE() << "libusb double: freeing a transfer still in flight";
    s.in_flight.erase(transfer);
    std::free(transfer);
}

// The transfer runs at once through the device's bulk handler, as
// libusb_bulk_transfer does; its callback comes when events are handled.
int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
    auto& s = state();
    libusb_double::bulk_handler handler;
    {
        lock l(s.mutex);
        libusb_device_handle* h = transfer->dev_handle;
        if (auto code =
                begin_call(s, "libusb_submit_transfer",
                           {id_of(h), transfer->endpoint, transfer->length, transfer->timeout}))
            return *code;
        // A transfer not allocated here, or submitted and not yet called back, gives
        // LIBUSB_ERROR_BUSY.
        if (!s.transfers.count(transfer) || s.in_flight.count(transfer))
            return finish(s, LIBUSB_ERROR_BUSY);
        if (int r = handle_check(s, h, "libusb_submit_transfer"))
            return r;
        // Only bulk transfers with a non-negative length are modelled.
        if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK || transfer->length < 0)
            return finish(s, LIBUSB_ERROR_INVALID_PARAM);
        int owner = interface_of_endpoint(h->device, transfer->endpoint);
        if (owner < 0 || !h->claimed.count(owner))
            return finish(s, LIBUSB_ERROR_NOT_FOUND);
        handler = h->device->spec.bulk;
        // Marked in flight before the lock is given up, so a second submission in the meantime is
        // refused.
        s.in_flight.insert(transfer);
    }
    libusb_double::bulk_result r{LIBUSB_ERROR_TIMEOUT, 0};
    // As in libusb_bulk_transfer, the handler runs without the lock, and having no handler means a
    // time-out.
    if (handler)
        r = handler(transfer->endpoint, transfer->buffer, transfer->length, transfer->timeout);
    lock l(s.mutex);
    transfer->actual_length = std::max(0, std::min(r.transferred, transfer->length));
    // The handler's error code becomes the matching transfer status; for example,
    // LIBUSB_ERROR_PIPE becomes LIBUSB_TRANSFER_STALL, and codes without a match give
    // LIBUSB_TRANSFER_ERROR. The submission itself still returns 0.
    switch (r.result) {
    case 0:
        transfer->status = LIBUSB_TRANSFER_COMPLETED;
        break;
    case LIBUSB_ERROR_TIMEOUT:
        transfer->status = LIBUSB_TRANSFER_TIMED_OUT;
        break;
    case LIBUSB_ERROR_PIPE:
        transfer->status = LIBUSB_TRANSFER_STALL;
        break;
    case LIBUSB_ERROR_NO_DEVICE:
        transfer->status = LIBUSB_TRANSFER_NO_DEVICE;
        break;
    case LIBUSB_ERROR_OVERFLOW:
        transfer->status = LIBUSB_TRANSFER_OVERFLOW;
        break;
    default:
        transfer->status = LIBUSB_TRANSFER_ERROR;
        break;
    }
    // Queued for libusb_handle_events_completed, which calls the callback.
    s.finished.push_back(transfer);
    s.events.notify_all();
    return 0;
}

// Transfers end as soon as they are submitted: there is never one to call off.
int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
    auto& s = state();
    lock l(s.mutex);
    begin_call(s, "libusb_cancel_transfer", {});
    // Gives 0 while the transfer waits for its callback, but changes nothing: the transfer still
    // ends with the status its handler gave.
    return finish(s, s.in_flight.count(transfer) ? 0 : LIBUSB_ERROR_NOT_FOUND);
}

} // extern "C"

// ---- The tests' side ----

libusb_double::device_spec libusb_double::programmer(uint16_t vendor_id, uint16_t product_id,
                                                     const std::string& manufacturer,
                                                     const std::string& product,
                                                     const std::string& serial_number) {
    // Describes a device that reports USB 1.1, with its class given per interface, an 8-byte
    // control endpoint and device version 1.00.
    device_spec spec;
    libusb_device_descriptor& d = spec.descriptor;
    d.bLength = LIBUSB_DT_DEVICE_SIZE;
    d.bDescriptorType = LIBUSB_DT_DEVICE;
    d.bcdUSB = 0x0110;
    d.bDeviceClass = LIBUSB_CLASS_PER_INTERFACE;
    d.bMaxPacketSize0 = 8;
    d.idVendor = vendor_id;
    d.idProduct = product_id;
    d.bcdDevice = 0x0100;
    const std::string* texts[] = {&manufacturer, &product, &serial_number};
    uint8_t* indices[] = {&d.iManufacturer, &d.iProduct, &d.iSerialNumber};
    // Each non-empty text gets string index 1, 2 or 3 in that order; an empty one leaves its index
    // at 0, meaning no string.
    for (uint8_t i = 0; i < 3; ++i) {
        if (!texts[i]->empty()) {
            *indices[i] = static_cast<uint8_t>(i + 1);
            spec.strings[static_cast<uint8_t>(i + 1)] = *texts[i];
        }
    }
    alt_setting_spec alt;
    // A bulk IN endpoint 0x81 and a bulk OUT endpoint 0x02 of 64 bytes, the addresses
    // choose_as_the_host_does selects, in the single interface of configuration 1.
    alt.endpoints = {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 64}, {0x02, LIBUSB_TRANSFER_TYPE_BULK, 64}};
    configuration_spec config;
    config.value = 1;
    config.interfaces = {interface_spec{{alt}}};
    spec.configurations = {config};
    return spec;
}

// Renders an entry as function(arg, arg) = result, such as "libusb_open(1) = 0".
std::string libusb_double::call::text() const {
    std::ostringstream out;
    out << function << "(";
    for (std::size_t i = 0; i < args.size(); ++i)
        out << (i ? ", " : "") << args[i];
    out << ") = " << result;
    return out.str();
}

// Returns the double to a fresh state between tests. Every device, handle, list, descriptor,
// context and transfer pointer handed out before becomes invalid.
void libusb_double::reset() {
    auto& s = state();
    lock l(s.mutex);
    for (libusb_device** list : s.device_lists)
        delete[] list;
    s.device_lists.clear();
    s.handles.clear();
    s.devices.clear();
    s.contexts.clear();
    s.default_context_users = 0;
    s.config_descriptors.clear();
    // Hot-plug support is removed again.
    s.capabilities = {LIBUSB_CAP_HAS_CAPABILITY, LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER};
    s.log.clear();
    s.injected.clear();
    s.injected_at.clear();
    s.next_id = 1;
    s.hotplug_callbacks.clear();
    s.news.clear();
    for (libusb_transfer* t : s.transfers)
        std::free(t);
    s.transfers.clear();
    s.in_flight.clear();
    s.finished.clear();
    s.interrupted.clear();
}

// Adds a device holding only the bus's reference and returns its id.
int libusb_double::plug(const device_spec& spec) {
    auto& s = state();
    lock l(s.mutex);
    auto dev = std::make_unique<libusb_device>();
    dev->id = s.next_id++;
    dev->spec = spec;
    dev->spec.descriptor.bNumConfigurations = static_cast<uint8_t>(spec.configurations.size());
    // A spec without an address gets its id as its address, so devices plugged since the last
    // reset have distinct addresses.
    if (dev->spec.device_address == 0)
        dev->spec.device_address = static_cast<uint8_t>(dev->id);
    // A negative active_configuration selects the first configuration's value, or unconfigured
    // when there is none; 0 or more is taken as given.
    if (spec.active_configuration >= 0)
        dev->active_configuration = spec.active_configuration;
    else
        dev->active_configuration = spec.configurations.empty() ? 0 : spec.configurations[0].value;
    dev->kernel_drivers = spec.kernel_driver_interfaces;
    s.devices.push_back(std::move(dev));
    // Arrival news is queued only if a callback is registered.
    queue_news(s, s.devices.back().get(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return s.devices.back()->id;
}

void libusb_double::unplug(int id) {
    auto& s = state();
    lock l(s.mutex);
    libusb_device* dev = find_device(s, id);
    // Unplugging an unknown or already unplugged device does nothing.
    if (!dev || !dev->plugged)
        return;
    dev->plugged = false;
    // The news takes its reference before the bus's is dropped, so with a callback registered the
    // device survives until delivery. With no callback and no other holder, it is freed at once.
    queue_news(s, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    drop_reference(dev);
}

libusb_device* libusb_double::device(int id) {
    auto& s = state();
    lock l(s.mutex);
    libusb_device* dev = find_device(s, id);
    // Null for a freed device, as well as for an unknown id.
    return dev && !dev->freed ? dev : nullptr;
}

bool libusb_double::is_plugged(int id) {
    auto& s = state();
    lock l(s.mutex);
    libusb_device* dev = find_device(s, id);
    return dev && dev->plugged;
}

bool libusb_double::is_freed(int id) {
    auto& s = state();
    lock l(s.mutex);
    libusb_device* dev = find_device(s, id);
    return dev && dev->freed;
}

int libusb_double::references(int id) {
    auto& s = state();
    lock l(s.mutex);
    libusb_device* dev = find_device(s, id);
    return dev ? dev->refs : 0;
}

// References held beyond the bus's: a plugged device with one open handle and one unfreed device
// list has refs 3 and 2 held.
int libusb_double::held_references(int id) {
    auto& s = state();
    lock l(s.mutex);
    libusb_device* dev = find_device(s, id);
    return dev ? dev->refs - (dev->plugged ? 1 : 0) : 0;
}

// Summed over all devices, with freed ones adding 0, so a test can check that nothing is still
// held.
int libusb_double::total_held_references() {
    auto& s = state();
    lock l(s.mutex);
    int total = 0;
    for (auto& d : s.devices)
        total += d->refs - (d->plugged ? 1 : 0);
    return total;
}

// Devices not yet freed, plugged or not.
int libusb_double::live_devices() {
    auto& s = state();
    lock l(s.mutex);
    return static_cast<int>(
        std::count_if(s.devices.begin(), s.devices.end(), [](auto& d) { return !d->freed; }));
}

// Handles not yet closed, on any device.
int libusb_double::open_handles() {
    auto& s = state();
    lock l(s.mutex);
    return static_cast<int>(
        std::count_if(s.handles.begin(), s.handles.end(), [](auto& h) { return h->open; }));
}

int libusb_double::open_handles(int id) {
    auto& s = state();
    lock l(s.mutex);
    return static_cast<int>(std::count_if(s.handles.begin(), s.handles.end(), [id](auto& h) {
        return h->open && h->device->id == id;
    }));
}

int libusb_double::outstanding_config_descriptors() {
    auto& s = state();
    lock l(s.mutex);
    return static_cast<int>(s.config_descriptors.size());
}

// Default-context users plus contexts that have not exited.
int libusb_double::live_contexts() {
    auto& s = state();
    lock l(s.mutex);
    return s.default_context_users +
           static_cast<int>(std::count_if(s.contexts.begin(), s.contexts.end(),
                                          [](auto& c) { return c->live; }));
}

int libusb_double::outstanding_device_lists() {
    auto& s = state();
    lock l(s.mutex);
    return static_cast<int>(s.device_lists.size());
}

// Replaces the handler in the device's spec; transfers already running keep the copy they took.
void libusb_double::set_bulk_handler(int id, bulk_handler handler) {
    auto& s = state();
    lock l(s.mutex);
    if (libusb_device* dev = find_device(s, id))
        dev->spec.bulk = std::move(handler);
}

// Adds or replaces the string at that index; the descriptor's index fields stay as they are.
void libusb_double::set_string(int id, uint8_t index, const std::string& text) {
    auto& s = state();
    lock l(s.mutex);
    if (libusb_device* dev = find_device(s, id))
        dev->spec.strings[index] = text;
}

void libusb_double::set_kernel_driver(int id, int interface_number, bool active) {
    auto& s = state();
    lock l(s.mutex);
    if (libusb_device* dev = find_device(s, id)) {
        if (active)
            dev->kernel_drivers.insert(interface_number);
        else
            dev->kernel_drivers.erase(interface_number);
    }
}

bool libusb_double::kernel_driver_active(int id, int interface_number) {
    auto& s = state();
    lock l(s.mutex);
    libusb_device* dev = find_device(s, id);
    return dev && dev->kernel_drivers.count(interface_number);
}

// The value is not checked against the spec; a value no configuration has makes every interface
// unknown to has_interface.
void libusb_double::set_active_configuration(int id, int value) {
    auto& s = state();
    lock l(s.mutex);
    if (libusb_device* dev = find_device(s, id))
        dev->active_configuration = value;
}

int libusb_double::active_configuration(int id) {
    auto& s = state();
    lock l(s.mutex);
    libusb_device* dev = find_device(s, id);
    return dev ? dev->active_configuration : 0;
}

// True when any open handle claims the interface.
bool libusb_double::interface_claimed(int id, int interface_number) {
    auto& s = state();
    lock l(s.mutex);
    libusb_device* dev = find_device(s, id);
    return dev && claimed_by_any(s, dev, interface_number);
}

// Transfers allocated and not yet freed.
int libusb_double::outstanding_transfers() {
    auto& s = state();
    lock l(s.mutex);
    return static_cast<int>(s.transfers.size());
}

void libusb_double::set_capability(uint32_t capability, bool present) {
    auto& s = state();
    lock l(s.mutex);
    if (present)
        s.capabilities.insert(capability);
    else
        s.capabilities.erase(capability);
}

// Fails the nth later call of the function once, counting from now. An nth below 1 is taken as 1,
// so this never sets up a standing failure.
void libusb_double::fail_call(const std::string& function, int code, int nth) {
    auto& s = state();
    lock l(s.mutex);
    s.injected.push_back({function, nth < 1 ? 1 : nth, code});
}

// Fails the call that will be logged at that index; indices count from the last clear_calls or
// reset.
void libusb_double::fail_call_at(std::size_t index, int code) {
    auto& s = state();
    lock l(s.mutex);
    s.injected_at[index] = code;
}

// Stored with remaining 0, so every later call of the function fails until clear_failures or
// reset.
void libusb_double::fail_every_call(const std::string& function, int code) {
    auto& s = state();
    lock l(s.mutex);
    s.injected.push_back({function, 0, code});
}

void libusb_double::clear_failures() {
    auto& s = state();
    lock l(s.mutex);
    s.injected.clear();
    s.injected_at.clear();
}

std::vector<libusb_double::call> libusb_double::calls() {
    auto& s = state();
    lock l(s.mutex);
    return s.log;
}

// An empty set selects every call.
std::vector<std::string> libusb_double::call_texts(const std::set<std::string>& functions) {
    auto& s = state();
    lock l(s.mutex);
    std::vector<std::string> texts;
    for (auto& c : s.log)
        if (functions.empty() || functions.count(c.function))
            texts.push_back(c.text());
    return texts;
}

std::size_t libusb_double::call_count() {
    auto& s = state();
    lock l(s.mutex);
    return s.log.size();
}

// After this, new calls are logged from index 0 again, which is what indices given to fail_call_at
// then refer to.
void libusb_double::clear_calls() {
    auto& s = state();
    lock l(s.mutex);
    s.log.clear();
}
