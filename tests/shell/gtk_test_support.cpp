/*
 * Test helpers for driving GTK and WebKit in-process on X11: one-time GTK start-up, pumping the
 * default main context against a deadline, fetching a web view's script results and snapshots, X
 * window queries, sampled colour counts and WebKit process memory. runUntil drives everything that
 * waits, including the two asynchronous WebKit helpers. Those helpers give their callback a heap
 * record marked done or abandoned, so whichever side finishes last frees it. Call gtkReady before
 * any helper that touches widgets or the display.
 */
#include "gtk_test_support.h"

#include "shell/gui_leak_suppressions.h"
#include "shell/web_view_host.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xutil.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

// Every test binary that drives GTK links this file, so each gets the suppressions.
extern "C" const char* __lsan_default_suppressions() {
    return kestravon::ruvi::kGuiLeakSuppressions;
}

namespace kestravon::ruvi {
namespace {

// The environment is set before main, as the program sets its own before its first thread:
// setenv is not safe beside other threads, and tests start threads of their own.
[[maybe_unused]] const bool environmentSet = [] {
    // No accessibility bus in tests: its D-Bus connection is process-wide and never freed.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    prepareWebProcessEnvironment();
    return true;
}();

} // namespace

bool gtkReady() {
    // A function-local static runs the lambda once, thread-safely. A failed start is cached too,
    // so later calls never retry.
    static const bool ready = [] {
        // Restricting GDK to X11 keeps the X ids and Xlib calls below valid even where a Wayland
        // display is also present.
        gdk_set_allowed_backends("x11");
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // done is checked before the deadline, so a condition already true returns true even with a
    // zero timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        // The iteration does not block; when nothing was dispatched, a 2 ms sleep stops the loop
        // spinning a core. The timeout can therefore be overshot by one dispatch plus 2 ms.
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

void runFor(std::chrono::milliseconds duration) {
    // A predicate that is never true makes runUntil run until the deadline; its false result
    // carries no information.
    runUntil([] { return false; }, duration);
}

nlohmann::json evalInPage(WebKitWebView* view, const std::string& script) {
    // The result lives on the heap: an evaluation that outlasts the wait below still finds it,
    // and frees it then.
    struct Result {
        bool done = false;
        bool abandoned = false;
        nlohmann::json value;
    };
    auto* result = new Result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
            if (value != nullptr) {
                // An undefined result leaves value as JSON null, as does a late answer nobody will
                // read.
                if (!r->abandoned && !jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    if (text != nullptr) {
                        // Parsing without exceptions turns invalid text into a discarded value
                        // instead of throwing inside a GLib callback.
                        r->value = nlohmann::json::parse(text, nullptr, false);
                        g_free(text);
                    }
                }
                g_object_unref(value);
            }
            if (error != nullptr) {
                g_error_free(error);
            }
            // The waiter has already returned, so the callback is the record's last user and frees
            // it.
            if (r->abandoned) {
                delete r;
                return;
            }
            r->done = true;
        },
        result);
    // A busy web process answers late, never not at all; the ceiling is for one that died.
    runUntil([&] { return result->done; }, std::chrono::seconds(60));
    // On timeout the record is handed to the callback to free, and the caller gets null.
    if (!result->done) {
        result->abandoned = true;
        return nullptr;
    }
    nlohmann::json value = std::move(result->value);
    delete result;
    return value;
}

std::string windowClass(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native == nullptr) {
        return {};
    }
    // Zero-initialised so both name pointers are null if the property is missing.
    XClassHint hint{};
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(native));
    if (XGetClassHint(display, gdk_x11_window_get_xid(native), &hint) == 0) {
        return {};
    }
    std::string text = std::string(hint.res_name ? hint.res_name : "") + "/" +
                       (hint.res_class ? hint.res_class : "");
    XFree(hint.res_name);
    XFree(hint.res_class);
    return text;
}

std::pair<int, int> firstChildSize(unsigned long xid) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    std::pair<int, int> size{0, 0};
    // Xlib lists children bottom to top, so children[0] is the lowest child. With no child or a
    // failed query the size stays {0, 0}.
    if (XQueryTree(display, xid, &root, &parent, &children, &count) != 0 && count > 0) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[0], &attributes) != 0) {
            size = {attributes.width, attributes.height};
        }
    }
    // The list is freed whenever one was returned, whichever branch was taken.
    if (children != nullptr) {
        XFree(children);
    }
    return size;
}

KeptPluginWindow::KeptPluginWindow(GtkWindow* editor) {
    // The editor's single child widget owns the native area whose first X child is the view's
    // parent.
    GtkWidget* area = gtk_bin_get_child(GTK_BIN(editor));
    GdkWindow* native = area != nullptr ? gtk_widget_get_window(area) : nullptr;
    if (native == nullptr) {
        return;
    }
    Display* ours = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(native));
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    ::Window viewParent = 0;
    if (XQueryTree(ours, gdk_x11_window_get_xid(native), &root, &parent, &children, &count) != 0 &&
        count > 0) {
        viewParent = children[0];
    }
    if (children != nullptr) {
        XFree(children);
    }
    // A second connection makes the window belong to another client, as a plug-in's would, so
    // nothing done through GDK's connection owns or destroys it.
    Display* display = viewParent != 0 ? XOpenDisplay(nullptr) : nullptr;
    if (display == nullptr) {
        return;
    }
    display_ = display;
    // A 200 by 100 child of the view's parent, with no border and black pixels.
    const ::Window window = XCreateSimpleWindow(display, viewParent, 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(display, window);
    // Syncing after the map makes the server see the window mapped before it is unmapped, rather
    // than the two requests merely being queued.
    XSync(display, False);
    XUnmapWindow(display, window);
    XSync(display, False);
    // window_ is set only after every step succeeded, so made() stays false on any early return.
    window_ = window;
}

KeptPluginWindow::~KeptPluginWindow() {
    if (display_ != nullptr) {
        XCloseDisplay(static_cast<Display*>(display_));
    }
}

namespace {

int sampledColours(const unsigned char* pixels, int width, int height, int stride, int channels,
                   bool bgra) {
    std::set<unsigned> colours;
    // Every seventh pixel in each direction is sampled. For example, 400 by 300 gives 58 × 43 =
    // 2494 samples.
    for (int y = 0; y < height; y += 7) {
        for (int x = 0; x < width; x += 7) {
            const unsigned char* p = pixels + y * stride + x * channels;
            // Cairo's ARGB32 is stored B, G, R, A on little-endian machines, while a pixbuf stores
            // R, G, B. Alpha is ignored and each sample is packed as 0xRRGGBB.
            const unsigned r = bgra ? p[2] : p[0];
            const unsigned b = bgra ? p[0] : p[2];
            colours.insert((r << 16) | (unsigned(p[1]) << 8) | b);
        }
    }
    return static_cast<int>(colours.size());
}

} // namespace

int pageColours(WebKitWebView* view) {
    struct Shot {
        bool done = false;
        bool abandoned = false;
        int colours = 0;
    };
    auto* shot = new Shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, &error);
            if (surface != nullptr) {
                cairo_surface_flush(surface);
                // Only an image surface exposes pixel data; any other type leaves the count at 0.
                if (!s->abandoned && cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
                    s->colours = sampledColours(cairo_image_surface_get_data(surface),
                                                cairo_image_surface_get_width(surface),
                                                cairo_image_surface_get_height(surface),
                                                cairo_image_surface_get_stride(surface), 4, true);
                }
                cairo_surface_destroy(surface);
            }
            if (error != nullptr) {
                g_error_free(error);
            }
            if (s->abandoned) {
                delete s;
                return;
            }
            s->done = true;
        },
        shot);
    // As with an evaluation: a busy web process answers late; the ceiling is for one that died.
    runUntil([&] { return shot->done; }, std::chrono::seconds(60));
    // A snapshot that never came reports 0, the same as a failed one.
    if (!shot->done) {
        shot->abandoned = true;
        return 0;
    }
    const int colours = shot->colours;
    delete shot;
    return colours;
}

int distinctColours(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native == nullptr) {
        return 0;
    }
    // Tests running side by side share one X display with no window manager, so another test's
    // window may lie over this one and the read-back would show that window. Raised, the window
    // is exposed and repaints; the caller's next poll reads its own pixels.
    gdk_window_raise(native);
    const int width = gdk_window_get_width(native);
    const int height = gdk_window_get_height(native);
    // The pixels are read back from the X server at the native window's current size.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(native, 0, 0, width, height);
    if (shot == nullptr) {
        return 0;
    }
    const int colours =
        sampledColours(gdk_pixbuf_get_pixels(shot), width, height, gdk_pixbuf_get_rowstride(shot),
                       gdk_pixbuf_get_n_channels(shot), false);
    g_object_unref(shot);
    return colours;
}

int drawnColours(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    // An unmapped or zero-sized widget reports 0 without drawing.
    if (!gtk_widget_get_mapped(widget) || width <= 0 || height <= 0) {
        return 0;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // GTK renders the widget tree into this off-screen surface, so overlapping windows on the
    // display cannot change the result.
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const int colours = sampledColours(cairo_image_surface_get_data(surface), width, height,
                                       cairo_image_surface_get_stride(surface), 4, true);
    cairo_surface_destroy(surface);
    return colours;
}

namespace {

std::string procText(int pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string text;
    // Reading up to a NUL takes the whole file, since these /proc files contain none.
    std::getline(in, text, '\0');
    return text;
}

int parentOf(int pid) {
    const std::string stat = procText(pid, "stat");
    // The last ')' is used because the command name can itself contain spaces and parentheses.
    const auto end = stat.rfind(')');
    if (end == std::string::npos || end + 4 > stat.size()) {
        return 0;
    }
    // In "123 (a b) S 45 ...", end is at ')' and end + 4 points at "45".
    return std::atoi(stat.c_str() + end + 4); // ") S ppid"
}

} // namespace

double webProcessesRssMiB() {
    const int self = static_cast<int>(getpid());
    double total = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    while (const dirent* entry = readdir(proc)) {
        // Non-numeric entries such as "self" give 0 and are skipped.
        const int pid = std::atoi(entry->d_name);
        // comm is cut to 15 characters, hence the truncated prefix.
        if (pid <= 0 || procText(pid, "comm").rfind("WebKitWebProces", 0) != 0) {
            continue;
        }
        int ancestor = pid;
        // Walking up at most 16 parents, and stopping at pid 1 or this process, counts web
        // processes started through launchers in between.
        for (int depth = 0; depth < 16 && ancestor > 1 && ancestor != self; ++depth) {
            ancestor = parentOf(ancestor);
        }
        if (ancestor != self) {
            continue;
        }
        std::istringstream status(procText(pid, "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                // VmRSS is given in kB, and atof skips the spaces before the number; dividing by
                // 1024 gives MiB.
                total += std::atof(line.c_str() + 6) / 1024.0;
            }
        }
    }
    closedir(proc);
    return total;
}

} // namespace kestravon::ruvi
