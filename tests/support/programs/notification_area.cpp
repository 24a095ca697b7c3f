// A notification area on the X server of $DISPLAY, as a desktop's panel holds
// one: it owns the screen's "_NET_SYSTEM_TRAY_S<n>" selection, tells the
// running clients so ("MANAGER" on the root window) and docks every icon it is
// asked to, as a child of its own window, which it hands back to the root
// window when it ends. Prints "ready" once it owns the selection; runs until it
// is killed or another takes the selection.
//
//   notification_area

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The notification area's opcode that asks it to dock an icon.
constexpr uint32_t kRequestDock = 0;
constexpr uint16_t kIconSize = 22;

xcb_atom_t atom(xcb_connection_t *x, const std::string &name)
{
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(name.size()), name.c_str()), nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t selectionOwner(xcb_connection_t *x, xcb_atom_t selection)
{
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(x, xcb_get_selection_owner(x, selection), nullptr), &std::free);
    return reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
}

} // namespace

int main()
{
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, &screenNumber),
                                                                                  &xcb_disconnect);
    xcb_connection_t *x = connection.get();
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;

    // A strip at the screen's top left that no window manager frames.
    const xcb_window_t area = xcb_generate_id(x);
    const uint32_t values[] = {screens.data->black_pixel, 1};
    xcb_create_window(x, XCB_COPY_FROM_PARENT, area, root, 0, 0, 8 * kIconSize, kIconSize, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screens.data->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(x, area);

    const xcb_atom_t selection = atom(x, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
    const xcb_atom_t opcode = atom(x, "_NET_SYSTEM_TRAY_OPCODE");
    xcb_set_selection_owner(x, area, selection, XCB_CURRENT_TIME);
    if (selectionOwner(x, selection) != area) {
        std::fprintf(stderr, "the selection is held by another\n");
        return 1;
    }
    xcb_client_message_event_t announcement{};
    announcement.response_type = XCB_CLIENT_MESSAGE;
    announcement.format = 32;
    announcement.window = root;
    announcement.type = atom(x, "MANAGER");
    announcement.data.data32[0] = XCB_CURRENT_TIME;
    announcement.data.data32[1] = selection;
    announcement.data.data32[2] = area;
    xcb_send_event(x, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char *>(&announcement));
    xcb_flush(x);
    std::printf("ready\n");
    std::fflush(stdout);

    int docked = 0;
    while (xcb_generic_event_t *event = xcb_wait_for_event(x)) {
        const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
        const int type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_CLEAR)
            return 0;
        if (type != XCB_CLIENT_MESSAGE)
            continue;
        const auto *message = reinterpret_cast<const xcb_client_message_event_t *>(event);
        if (message->type != opcode || message->data.data32[1] != kRequestDock)
            continue;
        const xcb_window_t icon = message->data.data32[2];
        // As a panel's area does: when it ends, the server hands the icon
        // back to the root window rather than destroying it with the area.
        xcb_change_save_set(x, XCB_SET_MODE_INSERT, icon);
        xcb_reparent_window(x, icon, area, int16_t(docked++ * kIconSize), 0);
        xcb_map_window(x, icon);
        xcb_flush(x);
    }
    return 0;
}
