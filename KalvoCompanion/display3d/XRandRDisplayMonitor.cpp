// The display monitor on X: XRandR outputs with a CRTC are the active displays; their EDID gives
// the identity the accessory detection looks at.
#include "DisplayMonitorManager.h"
#include "Edid.h"

#include <QSocketNotifier>

#include <cstdlib>
#include <map>
#include <set>

#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace kalvo {

namespace {

// XCB hands out replies allocated with malloc that the caller must free. This pointer does so on
// early returns too, and a failed request simply gives an empty one.
template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T> Reply<T> reply(T* value)
{
    return Reply<T>(value, &std::free);
}

// The mask can also carry reflection bits, which are ignored: rotate-90 combined with a reflection
// still gives 90. No matching bit means 0.
double rotationDegrees(uint16_t rotation)
{
    if (rotation & XCB_RANDR_ROTATION_ROTATE_90)
        return 90;
    if (rotation & XCB_RANDR_ROTATION_ROTATE_180)
        return 180;
    if (rotation & XCB_RANDR_ROTATION_ROTATE_270)
        return 270;
    return 0;
}

// Goes by the start of the connector name, so "eDP-1" counts as built in and "DP-1" does not.
bool isBuiltinOutput(const QString& name)
{
    return name.startsWith("eDP") || name.startsWith("LVDS") || name.startsWith("DSI");
}

} // namespace

struct XRandRDisplayMonitor::Connection {
    // Stays null when there is no usable server or no RandR; the other methods test it before
    // talking to X.
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = 0;
    // The server assigns the extension's event numbers at run time, so RandR event codes are
    // offsets from this base.
    uint8_t firstEvent = 0;
    xcb_atom_t edidAtom = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    // The outputs active at the last look; handleEvents compares against them to tell added
    // displays from removed ones.
    std::set<std::uint32_t> activeIds;

    ~Connection()
    {
        // The notifier watches the connection's descriptor, so it must go before xcb_disconnect
        // closes that descriptor.
        notifier.reset();
        if (xcb)
            xcb_disconnect(xcb);
    }
};

XRandRDisplayMonitor::XRandRDisplayMonitor()
    : m_connection(std::make_unique<Connection>())
{
    int screenNumber = 0;
    xcb_connection_t* xcb = xcb_connect(nullptr, &screenNumber);
    // xcb_connect reports failure through the error state rather than a null pointer, and a failed
    // connection still has to be disconnected to release it.
    if (!xcb || xcb_connection_has_error(xcb)) {
        if (xcb)
            xcb_disconnect(xcb);
        return;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(xcb, &xcb_randr_id);
    if (!extension || !extension->present) {
        xcb_disconnect(xcb);
        return;
    }
    // Stored only after both checks have passed, so a failed setup leaves a monitor that reports
    // no displays.
    m_connection->xcb = xcb;
    m_connection->firstEvent = extension->first_event;
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(xcb));
    // Steps to the screen named in the display string: for ":0.1" the number is 1, so the iterator
    // moves once.
    for (int i = 0; i < screenNumber && iterator.rem; ++i)
        xcb_screen_next(&iterator);
    m_connection->root = iterator.data ? iterator.data->root : 0;
    // Tells the server which RandR version the client speaks, ahead of the other RandR requests.
    auto version = reply(xcb_randr_query_version_reply(xcb, xcb_randr_query_version(xcb, 1, 5), nullptr));
    const char edid[] = "EDID";
    // The 1 asks only for an existing atom, so the result may be 0, and then activeDisplays skips
    // the EDID. The length is 4, without the terminating zero.
    auto atom = reply(xcb_intern_atom_reply(xcb, xcb_intern_atom(xcb, 1, sizeof edid - 1, edid), nullptr));
    m_connection->edidAtom = atom ? atom->atom : 0;
}

XRandRDisplayMonitor::~XRandRDisplayMonitor() = default;

// Reads the server's current state afresh on each call. It first builds a table of the screen's
// modes, then walks the outputs and adds one entry for each that has a readable CRTC. An empty
// list can also mean that the connection or the resource request failed.
std::vector<DisplayInfo> XRandRDisplayMonitor::activeDisplays()
{
    std::vector<DisplayInfo> displays;
    xcb_connection_t* xcb = m_connection->xcb;
    if (!xcb || !m_connection->root)
        return displays;
    // The "current" request returns what the server already knows, without the slow probing of
    // connectors that the plain request may cause.
    auto resources = reply(xcb_randr_get_screen_resources_current_reply(
        xcb, xcb_randr_get_screen_resources_current(xcb, m_connection->root), nullptr));
    if (!resources)
        return displays;
    auto primary = reply(
        xcb_randr_get_output_primary_reply(xcb, xcb_randr_get_output_primary(xcb, m_connection->root), nullptr));
    const xcb_randr_output_t primaryOutput = primary ? primary->output : 0;

    // The server lists mode details once per screen and outputs refer to them by id, hence a table
    // to look them up in.
    std::map<uint32_t, DisplayInfo::Mode> modeTable;
    const xcb_randr_mode_info_t* modeInfos = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    for (int i = 0; i < modeCount; ++i) {
        const auto& info = modeInfos[i];
        DisplayInfo::Mode mode;
        mode.modeId = info.id;
        mode.width = mode.pixelWidth = info.width;
        mode.height = mode.pixelHeight = info.height;
        // A dot clock of 148500000 with totals of 2200 by 1125 gives 60 Hz. Zero totals would
        // divide by zero, so the rate then keeps its default. The cast makes the product a double,
        // which large totals could overflow as int.
        if (info.htotal && info.vtotal)
            mode.refreshRate = double(info.dot_clock) / (double(info.htotal) * info.vtotal);
        mode.isUsableForDesktopGUI
            = !(info.mode_flags & (XCB_RANDR_MODE_FLAG_INTERLACE | XCB_RANDR_MODE_FLAG_DOUBLE_SCAN));
        modeTable[info.id] = mode;
    }

    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int index = 0; index < outputCount; ++index) {
        auto output = reply(xcb_randr_get_output_info_reply(
            xcb, xcb_randr_get_output_info(xcb, outputs[index], resources->config_timestamp), nullptr));
        // A monitor can be plugged in but switched off; it then has no CRTC and is not an active
        // display.
        if (!output || output->crtc == XCB_NONE)
            continue;
        auto crtc = reply(xcb_randr_get_crtc_info_reply(
            xcb, xcb_randr_get_crtc_info(xcb, output->crtc, resources->config_timestamp), nullptr));
        if (!crtc)
            continue;
        DisplayInfo display;
        display.id = outputs[index];
        display.outputName
            = QString::fromUtf8(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                xcb_randr_get_output_info_name_length(output.get()));
        display.name = display.outputName;
        // The position in the server's full list, skipped outputs included: if only the first and
        // third outputs are active, their units are 0 and 2.
        display.unit = std::uint32_t(index);
        // Set up front for outputs with no EDID or one that cannot be parsed; those also keep the
        // connector name as their display name.
        display.setVendorNumber(0);
        if (m_connection->edidAtom) {
            // The length counts 32-bit units, so 256 allows 1024 bytes, or eight EDID blocks of
            // 128.
            auto property = reply(xcb_randr_get_output_property_reply(xcb,
                xcb_randr_get_output_property(xcb, outputs[index], m_connection->edidAtom, XCB_ATOM_ANY, 0, 256, 0, 0),
                nullptr));
            if (property) {
                // Copies the data, because the reply that holds it is freed at the end of this
                // block.
                const QByteArray bytes(
                    reinterpret_cast<const char*>(xcb_randr_get_output_property_data(property.get())),
                    xcb_randr_get_output_property_data_length(property.get()));
                if (const auto edid = parseEdid(bytes)) {
                    display.setVendorNumber(edid->vendorNumber);
                    display.model = edid->productCode;
                    display.serial = edid->serialNumber;
                    if (!edid->monitorName.isEmpty())
                        display.name = edid->monitorName;
                    // A stable identity for the same monitor on the same connector.
                    display.uuid = QUuid::createUuidV5(QUuid(), bytes.left(128) + display.outputName.toUtf8());
                }
            }
        }
        display.isBuiltin = isBuiltinOutput(display.outputName);
        // Without a primary output the first active one becomes the main display, as the list is
        // still empty only for that one.
        display.isMain = primaryOutput ? outputs[index] == primaryOutput : displays.empty();
        display.isActive = true;
        // Can be false for an active display, since a CRTC may go on driving an output after its
        // monitor is unplugged.
        display.isOnline = output->connection == XCB_RANDR_CONNECTION_CONNECTED;
        // Position and size come from the CRTC, so they describe the area shown within the X
        // screen.
        display.bounds = QRectF(crtc->x, crtc->y, crtc->width, crtc->height);
        display.screenSize = QSizeF(output->mm_width, output->mm_height);
        display.rotation = rotationDegrees(crtc->rotation);
        display.width = crtc->width;
        display.height = crtc->height;
        const xcb_randr_mode_t* modeIds = xcb_randr_get_output_info_modes(output.get());
        const int count = xcb_randr_get_output_info_modes_length(output.get());
        for (int i = 0; i < count; ++i) {
            const auto found = modeTable.find(modeIds[i]);
            // Mode ids missing from the table are left out.
            if (found != modeTable.end())
                display.modes.push_back(found->second);
        }
        displays.push_back(std::move(display));
    }
    return displays;
}

void XRandRDisplayMonitor::registerReconfigurationCallback()
{
    xcb_connection_t* xcb = m_connection->xcb;
    // A second registration does nothing while the notifier exists.
    if (!xcb || m_connection->notifier)
        return;
    // Starts from the displays already known, so the first batch of events does not announce them
    // as added.
    for (const auto& display : state().displays())
        m_connection->activeIds.insert(display.id);
    xcb_randr_select_input(xcb, m_connection->root,
        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
    // XCB buffers requests; without the flush the server might not hear of the selection, and no
    // events would come.
    xcb_flush(xcb);
    m_connection->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(xcb), QSocketNotifier::Read);
    // Capturing this is fine because the notifier belongs to the connection, which is destroyed
    // with the monitor.
    QObject::connect(m_connection->notifier.get(), &QSocketNotifier::activated, [this] { handleEvents(); });
}

void XRandRDisplayMonitor::removeReconfigurationCallback()
{
    if (!m_connection->xcb || !m_connection->notifier)
        return;
    m_connection->notifier.reset();
    // An empty mask ends the notifications on the server's side.
    xcb_randr_select_input(m_connection->xcb, m_connection->root, 0);
    xcb_flush(m_connection->xcb);
}

// XRandR reports outputs and CRTCs, not displays: the batch of events is turned into the change
// flags of each display by comparing the active outputs before and after.
void XRandRDisplayMonitor::handleEvents()
{
    bool changed = false;
    // Drains the queue before acting, so a change that sends several events leads to a single
    // comparison. Events are malloc'd like replies and must be freed.
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection->xcb)) {
        // The top bit only marks events sent by another client, so it is masked off before
        // comparing.
        const uint8_t type = event->response_type & 0x7F;
        // Output and CRTC changes both arrive as the one RandR notify event; screen changes have
        // their own.
        if (type == m_connection->firstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY
            || type == m_connection->firstEvent + XCB_RANDR_NOTIFY)
            changed = true;
        std::free(event);
    }
    if (!changed)
        return;
    std::set<std::uint32_t> now;
    for (const auto& display : activeDisplays())
        now.insert(display.id);
    const auto before = m_connection->activeIds;
    // The new set is stored before the callbacks run, so code they reach finds the connection up
    // to date.
    m_connection->activeIds = now;
    // With 1 and 2 active before and 2 and 3 now, 2 gets a shape change, 3 is added, and the next
    // loop removes 1. A display that stays is flagged without checking whether its own geometry
    // changed.
    for (std::uint32_t id : now) {
        const std::uint32_t flags = before.count(id)
            ? DisplayChangeFlags::desktopShapeChanged
            : DisplayChangeFlags::add | DisplayChangeFlags::enabled | DisplayChangeFlags::desktopShapeChanged;
        displayReconfigurationCallback(id, flags, this);
    }
    for (std::uint32_t id : before) {
        if (!now.count(id))
            displayReconfigurationCallback(id, DisplayChangeFlags::remove | DisplayChangeFlags::disabled, this);
    }
}

} // namespace kalvo
