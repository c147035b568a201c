// The simulated stack's own strictness: the rules product code relies on it to enforce, as
// Windows does, and the faults it records instead of letting them happen.
#include "sim.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;

class SimStack : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
};

HANDLE open(sim::InterfaceId id, DWORD access, DWORD flags = FILE_FLAG_OVERLAPPED) {
    return CreateFileW(sim::pathOf(id).c_str(), access, SHARE, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

sim::Report infoRequest(std::uint8_t address) {
    sim::Report report{};
    report[1] = sim::COMMAND_INFO_READ;
    report[2] = 0x20;
    report[3] = 0x1E;
    report[4] = address;
    return report;
}

// One overlapped transfer's own records, as the product keeps them.
struct Pending {
    OVERLAPPED overlapped{};
    sim::Report buffer{};
    DWORD count = 0;
};

void startRead(HANDLE file, Pending& read) {
    read.overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_FALSE(ReadFile(file, read.buffer.data(), 65, &read.count, &read.overlapped));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
}

// A write on a synchronous handle: the request reaches the instrument within the call.
void writeAtOnce(HANDLE file, const sim::Report& report) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, report.data(), 65, &written, nullptr));
    ASSERT_EQ(written, 65u);
}

// --- Enumeration ---------------------------------------------------------------------------

TEST_F(SimStack, EnumerationListsPresentHidInterfacesInOrderThenNoMoreItems) {
    sim::attachOtherHidDevice(0x046D, 0xC52B);
    sim::InterfaceId instrument = sim::attachInstrument();
    sim::InterfaceId unplugged = sim::attachInstrument();
    sim::unplug(unplugged);

    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &data));
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 1, &data));
    EXPECT_EQ(sim::calls().back().device, instrument);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 2, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    data.cbSize = sizeof(data) + 4;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    // Without DIGCF_PRESENT the unplugged one is listed too; without DIGCF_DEVICEINTERFACE the
    // HID identifier names no setup class, and nothing is.
    set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    data.cbSize = sizeof(data);
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 2, &data));
    SetupDiDestroyDeviceInfoList(set);
    set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(sim::unsettled(), "");
}

TEST_F(SimStack, DetailNeedsTheFixedPartsSizeAndAnAskedForBuffer) {
    sim::InterfaceId id = sim::attachInstrument();
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &data));

    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    sim::Path path = sim::pathOf(id);
    EXPECT_EQ(required, 4 + (path.size() + 1) * sizeof(WCHAR));

    std::vector<std::uint8_t> storage(required + 16);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    // The size field is the fixed part's (8 here, 6 in the 32-bit build), not the buffer's.
    static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
    for (DWORD wrong : {DWORD{4}, DWORD{6}, required}) {
        detail->cbSize = wrong;
        EXPECT_FALSE(
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            << "cbSize " << wrong;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required - 2, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(sim::Path(detail->DevicePath), path);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SimStack, AttributesNeedTheirSizeField) {
    sim::InterfaceId id = sim::attachOtherHidDevice(0x1234, 0x5678);
    HANDLE file = open(id, 0, 0);
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof(attributes) - 2;
    EXPECT_FALSE(HidD_GetAttributes(file, &attributes));
    attributes.Size = sizeof(attributes);
    ASSERT_TRUE(HidD_GetAttributes(file, &attributes));
    EXPECT_EQ(attributes.VendorID, 0x1234);
    EXPECT_EQ(attributes.ProductID, 0x5678);
    CloseHandle(file);
}

// --- Files -----------------------------------------------------------------------------------

TEST_F(SimStack, OpensByExactPathWithTheAccessTheInterfaceAllows) {
    sim::InterfaceId writeOnly = sim::attachInstrumentOpeningOnlyForWriting();
    sim::InterfaceId readOnly = sim::attachInstrumentOpeningOnlyForReading();
    sim::Path path = sim::pathOf(writeOnly);

    HANDLE file = open(writeOnly, GENERIC_WRITE);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(open(writeOnly, GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(open(readOnly, GENERIC_WRITE), INVALID_HANDLE_VALUE);

    sim::Path longer = path + u"x";
    sim::Path shorter = path.substr(0, path.size() - 1);
    for (const sim::Path& near : {longer, shorter}) {
        EXPECT_EQ(
            CreateFileW(near.c_str(), GENERIC_WRITE, SHARE, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    sim::unplug(writeOnly);
    EXPECT_EQ(open(writeOnly, GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    sim::plugBack(writeOnly, u"\\\\?\\hid#elsewhere");
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, SHARE, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    file = open(writeOnly, GENERIC_WRITE);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(sim::unsettled(), "");
}

TEST_F(SimStack, AWriteIsExactlyOneReportAndAReadHasRoomForOne) {
    sim::InterfaceId id = sim::attachInstrument();
    HANDLE writer = open(id, GENERIC_WRITE, 0);
    HANDLE reader = open(id, GENERIC_READ);
    std::uint8_t bytes[80] = {0, sim::COMMAND_LED_WRITE, 0xD7};
    DWORD count = 0;
    for (DWORD size : {DWORD{64}, DWORD{66}, DWORD{8}}) {
        EXPECT_FALSE(WriteFile(writer, bytes, size, &count, nullptr)) << size;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(sim::reportsReceived(id).empty());
    EXPECT_TRUE(WriteFile(writer, bytes, 65, &count, nullptr));
    ASSERT_EQ(sim::ledWrites(id).size(), 1u);
    EXPECT_EQ(sim::ledWrites(id)[0].value, 0xD7);

    OVERLAPPED overlapped{};
    EXPECT_FALSE(ReadFile(reader, bytes, 65, &count, &overlapped)); // no event
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(reader, bytes, 64, &count, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    CloseHandle(overlapped.hEvent);
    CloseHandle(writer);
    CloseHandle(reader);
    EXPECT_EQ(sim::unsettled(), "");
}

// --- Transfers on the virtual clock ----------------------------------------------------------

// Windows' default timer: the tick count moves in 15.625 ms steps, and a timed wait or Sleep ends
// at the first step at or after its time; what the instrument does keeps the precise clock.
TEST_F(SimStack, WindowsTimerMovesTheTickAndEndsWaitsInSteps) {
    sim::useWindowsTimer(true);
    struct Tick {
        sim::Millis at;
        ULONGLONG tick;
    };
    for (Tick t : {Tick{0, 0}, Tick{15, 0}, Tick{16, 15}, Tick{31, 15}, Tick{32, 31}, Tick{46, 31},
                   Tick{47, 46}, Tick{1000, 1000}, Tick{1015, 1000}, Tick{1016, 1015}}) {
        sim::advance(t.at - sim::now());
        EXPECT_EQ(GetTickCount64(), t.tick) << "at " << t.at << " ms";
    }
    Sleep(100); // from 1016, due at 1116: the next step falls at 1125
    EXPECT_EQ(sim::now(), 1125u);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 990), static_cast<DWORD>(WAIT_TIMEOUT)); // due at 2115
    EXPECT_EQ(sim::now(), 2125u);
    CloseHandle(event);
    sim::InterfaceId id = sim::attachInstrument();
    sim::onRequest(id, 1, sim::answerAfter(7));
    HANDLE writer = open(id, GENERIC_WRITE, 0);
    HANDLE reader = open(id, GENERIC_READ);
    writeAtOnce(writer, infoRequest(sim::BLOCK_DEVICE_NAME));
    Pending read;
    startRead(reader, read);
    EXPECT_EQ(WaitForSingleObject(read.overlapped.hEvent, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(sim::now(), 2132u) << "a reply comes on the precise clock";
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(reader, &read.overlapped, &count, FALSE));
    CloseHandle(read.overlapped.hEvent);
    CloseHandle(writer);
    CloseHandle(reader);
    sim::reset();
    EXPECT_FALSE(sim::windowsTimer());
}

TEST_F(SimStack, APendingReadCompletesWhenTheReplyComesOnTheVirtualClock) {
    sim::InterfaceId id = sim::attachInstrument();
    sim::onRequest(id, 1, sim::answerAfter(300));
    HANDLE writer = open(id, GENERIC_WRITE, 0);
    HANDLE reader = open(id, GENERIC_READ);
    writeAtOnce(writer, infoRequest(sim::BLOCK_DEVICE_NAME));
    Pending read;
    startRead(reader, read);
    EXPECT_EQ(read.overlapped.Internal, 0x103u); // STATUS_PENDING
    EXPECT_EQ(sim::pendingTransfers(), 1);

    EXPECT_EQ(WaitForSingleObject(read.overlapped.hEvent, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(sim::now(), 300u);
    EXPECT_EQ(GetTickCount64(), 300u);
    DWORD count = 0;
    ASSERT_TRUE(GetOverlappedResult(reader, &read.overlapped, &count, FALSE));
    EXPECT_EQ(count, 65u);
    EXPECT_EQ(std::memcmp(&read.buffer[5], "Orvane simulated instrument", 27), 0);
    EXPECT_EQ(read.buffer[4], sim::BLOCK_DEVICE_NAME);

    // No reply: the whole timeout passes, instantly.
    sim::onRequest(id, 2, sim::mute());
    writeAtOnce(writer, infoRequest(sim::BLOCK_CALIBRATION));
    Pending silent;
    startRead(reader, silent);
    EXPECT_EQ(WaitForSingleObject(silent.overlapped.hEvent, 1000), WAIT_TIMEOUT);
    EXPECT_EQ(sim::now(), 1300u);
    EXPECT_FALSE(GetOverlappedResult(reader, &silent.overlapped, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    CancelIo(reader);
    EXPECT_FALSE(GetOverlappedResult(reader, &silent.overlapped, &count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    CloseHandle(read.overlapped.hEvent);
    CloseHandle(silent.overlapped.hEvent);
    CloseHandle(writer);
    CloseHandle(reader);
    EXPECT_EQ(sim::unsettled(), "");
}

TEST_F(SimStack, AnOverlappedWriteGoesPendingAndCompletesAfterItsLatency) {
    sim::InterfaceId id = sim::attachInstrument();
    sim::setWriteLatency(id, 5);
    HANDLE writer = open(id, GENERIC_WRITE);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    sim::Report report = infoRequest(sim::BLOCK_SERIAL_NUMBER);
    EXPECT_FALSE(WriteFile(writer, report.data(), 65, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(sim::reportsReceived(id).empty());
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(writer, &overlapped, &count, TRUE));
    EXPECT_EQ(count, 65u);
    EXPECT_EQ(sim::now(), 5u);
    ASSERT_EQ(sim::reportsReceived(id).size(), 1u);
    EXPECT_EQ(sim::reportsReceived(id)[0].at, 5u);
    CloseHandle(overlapped.hEvent);
    CloseHandle(writer);
}

TEST_F(SimStack, AReplyProducedBeforeTheReadHandleIsOpenIsLostForIt) {
    sim::InterfaceId id = sim::attachInstrument();
    HANDLE writer = open(id, GENERIC_WRITE, 0);
    writeAtOnce(writer, infoRequest(sim::BLOCK_SERIAL_NUMBER));
    HANDLE late = open(id, GENERIC_READ);
    Pending missed;
    startRead(late, missed);
    EXPECT_EQ(WaitForSingleObject(missed.overlapped.hEvent, 1000), WAIT_TIMEOUT);
    CancelIo(late);
    DWORD count = 0;
    GetOverlappedResult(late, &missed.overlapped, &count, TRUE);
    CloseHandle(missed.overlapped.hEvent);

    // Open before the request: the reply waits in the handle's queue and the read is immediate.
    writeAtOnce(writer, infoRequest(sim::BLOCK_SERIAL_NUMBER));
    sim::Report buffer{};
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(ReadFile(late, buffer.data(), 65, &count, &overlapped));
    EXPECT_EQ(count, 65u);
    EXPECT_EQ(buffer[5], 'S');
    CloseHandle(overlapped.hEvent);
    CloseHandle(writer);
    CloseHandle(late);
    EXPECT_EQ(sim::unsettled(), "");
}

// --- Cancelling ------------------------------------------------------------------------------

TEST_F(SimStack, ACancelledReadStaysLiveUntilItIsAwaited) {
    sim::InterfaceId id = sim::attachInstrument();
    HANDLE writer = open(id, GENERIC_WRITE, 0);
    HANDLE reader = open(id, GENERIC_READ);
    Pending read;
    startRead(reader, read);
    EXPECT_TRUE(CancelIo(reader));
    EXPECT_EQ(sim::pendingTransfers(), 1);
    EXPECT_EQ(read.overlapped.Internal, 0x103u);

    // A reply that comes before the wait still lands in the cancelled read's buffer.
    writeAtOnce(writer, infoRequest(sim::BLOCK_SERIAL_NUMBER));
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(reader, &read.overlapped, &count, TRUE));
    EXPECT_EQ(read.buffer[5], 'S');

    // With nothing arriving, the wait gives the cancellation.
    Pending second;
    second.overlapped.hEvent = read.overlapped.hEvent;
    ASSERT_FALSE(ReadFile(reader, second.buffer.data(), 65, &count, &second.overlapped));
    CancelIo(reader);
    EXPECT_FALSE(GetOverlappedResult(reader, &second.overlapped, &count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(sim::counters().transfersCancelled, 1);
    CloseHandle(read.overlapped.hEvent);
    CloseHandle(writer);
    CloseHandle(reader);
    EXPECT_EQ(sim::unsettled(), "");
}

TEST_F(SimStack, ReleasingAPendingTransfersEventOrHandleIsRecorded) {
    sim::InterfaceId id = sim::attachInstrument();
    HANDLE reader = open(id, GENERIC_READ);
    Pending read;
    startRead(reader, read);
    CancelIo(reader);
    CloseHandle(read.overlapped.hEvent); // before the cancelled read was awaited
    ASSERT_EQ(sim::problems().size(), 1u);
    EXPECT_EQ(sim::problems()[0].kind, sim::ProblemKind::EventClosedWhilePending);
    sim::advance(1); // the cancellation completes, into memory the caller gave up
    ASSERT_EQ(sim::problems().size(), 2u);
    EXPECT_EQ(sim::problems()[1].kind, sim::ProblemKind::LateCompletion);

    Pending other;
    startRead(reader, other);
    CloseHandle(reader);
    EXPECT_EQ(sim::problems().back().kind, sim::ProblemKind::HandleClosedWhilePending);
    CloseHandle(other.overlapped.hEvent);
    EXPECT_FALSE(CloseHandle(reader));
    EXPECT_EQ(sim::problems().back().kind, sim::ProblemKind::BadHandle);
}

// --- Waits that would never end --------------------------------------------------------------

TEST_F(SimStack, AWaitThatCouldNeverEndIsRecordedAndFails) {
    sim::InterfaceId id = sim::attachMuteInstrument();
    HANDLE reader = open(id, GENERIC_READ);
    Pending read;
    startRead(reader, read);
    DWORD count = 0;
    EXPECT_FALSE(GetOverlappedResult(reader, &read.overlapped, &count, TRUE));
    EXPECT_TRUE(sim::hangRecorded());
    EXPECT_EQ(WaitForSingleObject(read.overlapped.hEvent, INFINITE), WAIT_FAILED);
    EXPECT_EQ(sim::now(), 0u);
    CancelIo(reader);
    GetOverlappedResult(reader, &read.overlapped, &count, TRUE);
    CloseHandle(read.overlapped.hEvent);
    CloseHandle(reader);

    sim::reset();
    id = sim::attachStallingInstrument();
    HANDLE writer = open(id, GENERIC_WRITE, 0);
    sim::Report report = infoRequest(0);
    EXPECT_FALSE(WriteFile(writer, report.data(), 65, &count, nullptr));
    EXPECT_TRUE(sim::hangRecorded());
    CloseHandle(writer);

    // An INFINITE wait that something will end is no hang.
    sim::reset();
    id = sim::attachInstrument();
    sim::setDefaultBehaviour(id, sim::answerAfter(2500));
    writer = open(id, GENERIC_WRITE, 0);
    reader = open(id, GENERIC_READ);
    writeAtOnce(writer, report);
    Pending slow;
    startRead(reader, slow);
    EXPECT_EQ(WaitForSingleObject(slow.overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(sim::now(), 2500u);
    EXPECT_FALSE(sim::hangRecorded());
    CloseHandle(slow.overlapped.hEvent);
    CloseHandle(writer);
    CloseHandle(reader);
}

// --- The instrument's behaviours and unplugging ----------------------------------------------

TEST_F(SimStack, BehavioursByRequestNumberOverrideThoseByCommand) {
    sim::InterfaceId id = sim::attachInstrument();
    sim::onCommand(id, sim::COMMAND_INFO_READ, sim::refuseWrite(ERROR_GEN_FAILURE));
    sim::onRequest(id, 2, sim::answerAtOnce());
    sim::onRequest(id, 3, sim::failRead(ERROR_HANDLE_EOF));
    HANDLE writer = open(id, GENERIC_WRITE, 0);
    HANDLE reader = open(id, GENERIC_READ);
    sim::Report request = infoRequest(sim::BLOCK_CALIBRATION);
    DWORD count = 0;
    EXPECT_FALSE(WriteFile(writer, request.data(), 65, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    writeAtOnce(writer, request); // the second request is answered
    writeAtOnce(writer, request); // the third's read fails
    EXPECT_EQ(sim::requestsSeen(id), 3);
    EXPECT_EQ(sim::reportsReceived(id).size(), 2u);

    sim::Report reply{};
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(ReadFile(reader, reply.data(), 65, &count, &overlapped));
    EXPECT_EQ(reply[5], 0xE8); // slope 1000, little-endian
    EXPECT_EQ(reply[6], 0x03);
    EXPECT_FALSE(ReadFile(reader, reply.data(), 65, &count, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    CloseHandle(overlapped.hEvent);
    CloseHandle(writer);
    CloseHandle(reader);
    EXPECT_EQ(sim::unsettled(), "");
}

TEST_F(SimStack, UnpluggingFailsPendingAndLaterTransfersAndEndsEnumeration) {
    sim::InterfaceId id = sim::attachInstrument();
    sim::unplugAt(id, 400);
    HANDLE writer = open(id, GENERIC_WRITE, 0);
    HANDLE reader = open(id, GENERIC_READ);
    Pending read;
    startRead(reader, read);
    EXPECT_EQ(WaitForSingleObject(read.overlapped.hEvent, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(sim::now(), 400u);
    DWORD count = 0;
    EXPECT_FALSE(GetOverlappedResult(reader, &read.overlapped, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    sim::Report request = infoRequest(0);
    EXPECT_FALSE(WriteFile(writer, request.data(), 65, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &data));
    SetupDiDestroyDeviceInfoList(set);

    // Plugged back, old handles stay dead and new ones work.
    sim::plugBack(id);
    EXPECT_FALSE(WriteFile(writer, request.data(), 65, &count, nullptr));
    HANDLE fresh = open(id, GENERIC_WRITE, 0);
    writeAtOnce(fresh, request);
    CloseHandle(read.overlapped.hEvent);
    CloseHandle(writer);
    CloseHandle(reader);
    CloseHandle(fresh);

    // After the n-th report: the device takes it, then goes, and its reply is never made.
    sim::reset();
    id = sim::attachInstrument();
    sim::unplugAfterReports(id, 1);
    writer = open(id, GENERIC_WRITE, 0);
    writeAtOnce(writer, request);
    EXPECT_FALSE(sim::isPlugged(id));
    CloseHandle(writer);
    EXPECT_EQ(sim::unsettled(), "");
}

// --- The fault injector ----------------------------------------------------------------------

TEST_F(SimStack, InjectedFailuresTakeEachServicesOwnForm) {
    sim::InterfaceId id = sim::attachInstrument();
    sim::failCall(sim::Service::CreateFileW, 2, ERROR_SHARING_VIOLATION);
    sim::failCall(sim::Service::CreateEventW, 1);
    sim::failCall(sim::Service::WaitForSingleObject, 1);
    sim::failCall(sim::Service::SetupDiGetClassDevsW, 1);

    HANDLE first = open(id, GENERIC_WRITE);
    EXPECT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open(id, GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(sim::callsOf(sim::Service::CreateFileW).back().injected);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_FAILED);
    EXPECT_EQ(sim::now(), 0u); // a failed wait does not wait
    GUID hid;
    HidD_GetHidGuid(&hid);
    EXPECT_EQ(SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::counters().injectedFailures, 4);
    CloseHandle(event);
    CloseHandle(first);

    // The k-th failable call, whatever its service; GetLastError and the like are not counted.
    sim::reset();
    id = sim::attachInstrument();
    sim::failPlatformCall(3);
    HANDLE a = open(id, GENERIC_WRITE);                      // 1
    GetLastError();                                          // not a failure point
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr); // 2
    EXPECT_FALSE(CloseHandle(e));                            // 3: fails, and still releases
    EXPECT_EQ(GetLastError(), sim::usualError(sim::Service::CloseHandle));
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(sim::counters().failableCalls, 4);
    EXPECT_EQ(sim::unsettled(), "");

    sim::failHeapAlloc(2);
    void* kept = heapAlloc(8);
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(heapAlloc(8), nullptr);
    heapFree(kept);
}

TEST_F(SimStack, TheCallLogKeepsOrderArgumentsAndResults) {
    sim::InterfaceId id = sim::attachInstrument();
    HANDLE writer = open(id, GENERIC_WRITE, 0);
    Sleep(100);
    HANDLE reader = open(id, GENERIC_READ);
    int first = sim::findCall(sim::Service::CreateFileW);
    int second = sim::findCall(sim::Service::CreateFileW, first + 1);
    ASSERT_GE(first, 0);
    ASSERT_GT(second, first);
    const sim::Call& opened = sim::calls()[static_cast<std::size_t>(second)];
    EXPECT_EQ(opened.access, GENERIC_READ);
    EXPECT_EQ(opened.flags, FILE_FLAG_OVERLAPPED);
    EXPECT_EQ(opened.handle, reader);
    EXPECT_EQ(opened.device, id);
    EXPECT_EQ(opened.at, 100u);
    EXPECT_EQ(sim::callsOf(sim::Service::Sleep).at(0).milliseconds, 100u);
    CloseHandle(writer);
    CloseHandle(reader);
    EXPECT_EQ(sim::countOf(sim::Service::CloseHandle), 2);
    EXPECT_NE(sim::callLogText().find("CreateFileW"), std::string::npos);
}

} // namespace
