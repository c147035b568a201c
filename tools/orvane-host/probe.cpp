#include "probe.h"

#include "device/hid_io.h"
#include "functions/decimal_text.h"
#include "functions/device_call.h"
#include "functions/device_turn.h"
#include "functions/luminance.h"
#include "rebind/import_rebinding.h"
#include "rebind/simulated_services.h"
#include "sim.h"
#include "simulation.h"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// orvane-host's own codes for what the probe shares with its other runs (see main.cpp).
constexpr int EXIT_NO_SIMULATION = 6;
constexpr int EXIT_LEAK = 7;

// What the probe calls beside the DLL's own services: the clock it times the exchanges by. The
// capabilities come from hid.dll, which the probe takes as the DLL does.
const char* const PROBE_OWN_SERVICES[] = {
    "QueryPerformanceCounter",
    "QueryPerformanceFrequency",
};

// ---------------------------------------------------------------------------------------------
// Looking

// The report the observers write into while survey runs.
ProbeReport* observed = nullptr;
LARGE_INTEGER counterFrequency;
double exchangeBegan = 0;

double nowMs() {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) * 1000.0 /
           static_cast<double>(counterFrequency.QuadPart);
}

void watchSearch(const SearchStep& step) {
    ProbeReport& report = *observed;
    ++report.searchSteps;
    if (step.index >= report.interfaces.size()) {
        report.listChanged = true;
        return;
    }
    ProbedInterface& seen = report.interfaces[step.index];
    seen.searched = true;
    seen.step = step;
    seen.step.path = nullptr;
    if (step.path == nullptr ? !seen.path.empty() : seen.path != step.path) {
        report.listChanged = true;
    }
    if (step.verdict == SearchVerdict::Taken) {
        report.taken = static_cast<int>(step.index);
    }
}

// An exchange begins with its request's write and ends with its reply's read, or with the write
// when that fails (the product then reads nothing).
void watchTransfer(const TransferStep& step) {
    std::vector<ProbedExchange>& exchanges = observed->exchanges;
    if (!step.isRead && !step.ended) {
        ProbedExchange exchange{};
        exchange.request = *step.buffer;
        exchanges.push_back(exchange);
        exchangeBegan = nowMs();
        return;
    }
    if (exchanges.empty() || !step.ended) {
        return;
    }
    ProbedExchange& exchange = exchanges.back();
    if (step.isRead) {
        exchange.readMade = true;
        exchange.readResult = step.result;
        exchange.reply = *step.buffer;
    } else {
        exchange.writeResult = step.result;
    }
    exchange.milliseconds = nowMs() - exchangeBegan;
}

// The interface's path, bounded by the detail record the system filled rather than by its NUL.
std::wstring interfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, DWORD& error) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        error = GetLastError();
        return {};
    }
    std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) {
        error = GetLastError();
        return {};
    }
    std::size_t room =
        (size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
    std::size_t length = 0;
    while (length < room && detail->DevicePath[length] != 0) {
        ++length;
    }
    return std::wstring(detail->DevicePath, length);
}

// Opens as the DLL's search does (sharing both ways, no flags), with `access`.
HANDLE openInterface(const std::wstring& path, DWORD access, OpenOutcome& outcome) {
    HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    outcome.opened = handle != INVALID_HANDLE_VALUE;
    outcome.error = outcome.opened ? 0 : GetLastError();
    return handle;
}

void readIds(HANDLE handle, ProbedInterface& seen) {
    seen.attributes.Size = sizeof(seen.attributes);
    seen.idsRead = HidD_GetAttributes(handle, &seen.attributes);
    if (!seen.idsRead) {
        seen.idsError = GetLastError();
    }
}

void readCaps(HANDLE handle, ProbedInterface& seen) {
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!HidD_GetPreparsedData(handle, &data)) {
        seen.capsError = GetLastError();
        return;
    }
    HIDP_CAPS caps{};
    NTSTATUS status = HidP_GetCaps(data, &caps);
    if (status == HIDP_STATUS_SUCCESS) {
        seen.capsRead = true;
        seen.inputReportLength = caps.InputReportByteLength;
        seen.outputReportLength = caps.OutputReportByteLength;
    } else {
        seen.capsStatus = status;
    }
    HidD_FreePreparsedData(data);
}

ProbedInterface lookAt(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data) {
    ProbedInterface seen{};
    seen.path = interfacePath(set, data, seen.pathError);
    if (seen.path.empty()) {
        return seen;
    }
    // A handle with no access reads IDs and capabilities even where the others are refused.
    HANDLE query = openInterface(seen.path, 0, seen.query);
    HANDLE writer = openInterface(seen.path, GENERIC_WRITE, seen.write);
    HANDLE reader = openInterface(seen.path, GENERIC_READ, seen.read);
    HANDLE any = query != INVALID_HANDLE_VALUE    ? query
                 : writer != INVALID_HANDLE_VALUE ? writer
                                                  : reader;
    if (any != INVALID_HANDLE_VALUE) {
        readIds(any, seen);
        readCaps(any, seen);
    } else {
        seen.idsError = seen.capsError = seen.query.error;
    }
    for (HANDLE handle : {query, writer, reader}) {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    return seen;
}

void listInterfaces(ProbeReport& report) {
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        report.enumerationError = GetLastError();
        return;
    }
    report.enumerated = true;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &data)) {
            DWORD error = GetLastError();
            report.listEndError = error == ERROR_NO_MORE_ITEMS ? 0 : error;
            break;
        }
        report.interfaces.push_back(lookAt(set, data));
    }
    SetupDiDestroyDeviceInfoList(set);
}

// ---------------------------------------------------------------------------------------------
// Printing

std::string printed(const char* format, ...) {
    char text[512];
    va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    return text;
}

// "error N: the system's own text".
std::string errorText(DWORD error) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
        --length;
    }
    if (length == 0) {
        return printed("error %lu (the system has no text for it)",
                       static_cast<unsigned long>(error));
    }
    // The inserts are left unfilled ("%1"): here they stand for the device.
    std::string words;
    for (DWORD i = 0; i < length; ++i) {
        if (text[i] == '%' && i + 1 < length && text[i + 1] >= '1' && text[i + 1] <= '9') {
            words += "the device";
            ++i;
        } else {
            words.push_back(text[i]);
        }
    }
    return printed("error %lu: %s", static_cast<unsigned long>(error), words.c_str());
}

// A path as the system gave it; characters outside printable ASCII as \x{HHHH}.
std::string pathText(const std::wstring& path) {
    std::string text;
    for (wchar_t c : path) {
        if (c >= 0x20 && c < 0x7F) {
            text.push_back(static_cast<char>(c));
        } else {
            text += printed("\\x{%04X}", static_cast<unsigned>(c));
        }
    }
    return text;
}

// An info block's 32 bytes as a quoted text: printable ASCII as it is, '"' and '\' escaped, every
// other byte as \xHH.
std::string blockText(const ReportBuffer& reply) {
    std::string text = "\"";
    for (std::size_t i = 0; i < INFO_BLOCK_SIZE; ++i) {
        std::uint8_t byte = reply[REPLY_DATA_OFFSET + i];
        if (byte == '"' || byte == '\\') {
            text.push_back('\\');
            text.push_back(static_cast<char>(byte));
        } else if (byte >= 0x20 && byte < 0x7F) {
            text.push_back(static_cast<char>(byte));
        } else {
            text += printed("\\x%02X", byte);
        }
    }
    return text + "\"";
}

// Thousandths as they are stored, and as the number they stand for: "-500 (-0.500)".
std::string thousandthsText(std::int32_t value) {
    long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
    return printed("%ld (%s%lld.%03lld)", static_cast<long>(value), value < 0 ? "-" : "",
                   magnitude / 1000, magnitude % 1000);
}

bool isInstrumentIds(USHORT vendorId, USHORT productId) {
    return vendorId == DEVICE_VENDOR_ID && productId == DEVICE_PRODUCT_ID;
}

// The IDs a Windows HID path names ("...vid_30e9&pid_002b..."), for an interface whose IDs
// cannot be read.
bool idsFromPath(const std::wstring& path, USHORT& vendorId, USHORT& productId) {
    std::string lower;
    for (wchar_t c : path) {
        lower.push_back(c < 0x80 ? static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) : '?');
    }
    std::size_t at = lower.find("vid_");
    unsigned vendor = 0;
    unsigned product = 0;
    if (at == std::string::npos ||
        std::sscanf(lower.c_str() + at, "vid_%4x&pid_%4x", &vendor, &product) != 2) {
        return false;
    }
    vendorId = static_cast<USHORT>(vendor);
    productId = static_cast<USHORT>(product);
    return true;
}

bool hasInstrumentIds(const ProbedInterface& seen) {
    if (seen.idsRead) {
        return isInstrumentIds(seen.attributes.VendorID, seen.attributes.ProductID);
    }
    USHORT vendorId = 0;
    USHORT productId = 0;
    return idsFromPath(seen.path, vendorId, productId) && isInstrumentIds(vendorId, productId);
}

std::string idsText(const ProbedInterface& seen) {
    if (seen.idsRead) {
        const HIDD_ATTRIBUTES& ids = seen.attributes;
        return printed("%04X:%04X, version %04X%s", ids.VendorID, ids.ProductID, ids.VersionNumber,
                       isInstrumentIds(ids.VendorID, ids.ProductID) ? ", the instrument's" : "");
    }
    std::string text = "unknown, " + errorText(seen.idsError);
    USHORT vendorId = 0;
    USHORT productId = 0;
    if (idsFromPath(seen.path, vendorId, productId)) {
        text += printed("; its path names %04X:%04X%s", vendorId, productId,
                        isInstrumentIds(vendorId, productId) ? ", the instrument's" : "");
    }
    return text;
}

std::string capsText(const ProbedInterface& seen) {
    if (seen.capsRead) {
        return printed("input %u bytes, output %u bytes", seen.inputReportLength,
                       seen.outputReportLength);
    }
    if (seen.capsStatus != 0) {
        return printed("unknown, HidP_GetCaps status 0x%08lX",
                       static_cast<unsigned long>(seen.capsStatus));
    }
    return "unknown, " + errorText(seen.capsError);
}

std::string openText(const OpenOutcome& outcome) {
    return outcome.opened ? "yes" : "no, " + errorText(outcome.error);
}

std::string passedOverReason(const ProbedInterface& seen) {
    const SearchStep& step = seen.step;
    switch (step.verdict) {
    case SearchVerdict::Taken:
        break;
    case SearchVerdict::PathUnreadable:
        return "the system gave no path for it";
    case SearchVerdict::NotOpenedBothWays:
        if (!step.openedForWrite && !step.openedForRead) {
            return "it opens neither for writing nor for reading";
        }
        return step.openedForWrite ? "it does not open for reading"
                                   : "it does not open for writing";
    case SearchVerdict::AttributesUnreadable:
        return "its IDs cannot be read through the handles it opened";
    case SearchVerdict::OtherDevice:
        return printed("not the instrument: its IDs are %04X:%04X, not %04X:%04X",
                       step.attributes.VendorID, step.attributes.ProductID, DEVICE_VENDOR_ID,
                       DEVICE_PRODUCT_ID);
    case SearchVerdict::ReportsUnreadable:
        return "the instrument's IDs, but its report lengths cannot be read";
    case SearchVerdict::OtherReports:
        return printed("the instrument's IDs, but reports of %u and %u bytes",
                       static_cast<unsigned>(step.inputReportLength),
                       static_cast<unsigned>(step.outputReportLength));
    case SearchVerdict::PathNotKept:
        if (seen.path.size() > DEVICE_PATH_MAX_CHARS) {
            return printed("its path has %u characters; the DLL keeps a path of at most %u",
                           static_cast<unsigned>(seen.path.size()),
                           static_cast<unsigned>(DEVICE_PATH_MAX_CHARS));
        }
        return "its path holds a character above U+00FF, which the DLL's one-byte path cannot "
               "keep";
    }
    return "";
}

const ProbedExchange* infoExchange(const ProbeReport& report, std::uint8_t block) {
    for (const ProbedExchange& exchange : report.exchanges) {
        if (exchange.request[1] == COMMAND_INFO_READ && exchange.request[4] == block) {
            return &exchange;
        }
    }
    return nullptr;
}

const ProbedExchange* sampleExchange(const ProbeReport& report) {
    for (const ProbedExchange& exchange : report.exchanges) {
        if (exchange.request[1] == COMMAND_SAMPLE_READ) {
            return &exchange;
        }
    }
    return nullptr;
}

bool answered(const ProbedExchange& exchange) {
    return exchange.writeResult == TRANSFER_DONE && exchange.readResult == TRANSFER_DONE;
}

std::string noReplyText(const ProbedExchange& exchange) {
    if (exchange.writeResult != TRANSFER_DONE) {
        return "no reply: the request could not be written";
    }
    if (exchange.readResult == READ_TIMED_OUT) {
        return printed("no reply within %lu ms", static_cast<unsigned long>(IO_TIMEOUT_MS));
    }
    return "no reply: the read failed";
}

// One exchange's line: what `describe` makes of its reply, or why there is none.
template <typename Describe>
void printExchange(FILE* out, const char* label, const ProbedExchange* exchange,
                   const char* notAsked, Describe describe) {
    if (exchange == nullptr) {
        std::fprintf(out, "  %s: not asked: %s\n", label, notAsked);
        return;
    }
    std::string what = answered(*exchange) ? describe(exchange->reply) : noReplyText(*exchange);
    std::fprintf(out, "  %s: %s [%.1f ms]\n", label, what.c_str(), exchange->milliseconds);
}

void printTaken(const ProbeReport& report, FILE* out) {
    if (report.exchanges.empty()) {
        // readDeviceInfo opens the stored path afresh: the instrument went between the two.
        std::fprintf(out, "  exchanges: none: the path no longer opens\n");
    }
    const char* stopped = "the info-block read stops at the first block that does not come";
    printExchange(out, "serial number", infoExchange(report, BLOCK_SERIAL_NUMBER), stopped,
                  blockText);
    printExchange(out, "name", infoExchange(report, BLOCK_DEVICE_NAME), stopped, blockText);
    printExchange(out, "calibration", infoExchange(report, BLOCK_CALIBRATION), stopped,
                  [](const ReportBuffer& reply) {
                      return "slope " + thousandthsText(calibrationSlope(reply)) + ", offset " +
                             thousandthsText(calibrationOffset(reply));
                  });
    printExchange(out, "sample", sampleExchange(report),
                  "readLuminance takes a sample only once the info blocks came",
                  [](const ReportBuffer& reply) {
                      std::string text;
                      for (std::size_t i = 0; i < SAMPLE_COUNT; ++i) {
                          text += printed("0x%04X ", sampleAt(reply, i));
                      }
                      text.back() = ',';
                      std::uint32_t sum = sampleSum(reply);
                      char volts[DECIMAL_TEXT_MAX + 1];
                      printDecimal(voltsFromSum(sum), volts);
                      return text +
                             printed(" sum %lu, volts %s", static_cast<unsigned long>(sum), volts);
                  });
    // readLuminance replies the reading only when both its exchanges completed; the probe makes
    // the first attempt only, where readLuminance would retry the info blocks.
    if (report.infoResult == TRANSFER_DONE && report.sampleAsked &&
        report.sampleResult == TRANSFER_DONE) {
        char reading[LUMINANCE_REPLY_SIZE];
        printDecimal(report.record.luminance, reading);
        std::fprintf(out, "  luminance: \"%s\", as readLuminance replies it\n", reading);
    } else {
        std::fprintf(out, "  luminance: none; readLuminance replies \"%s\"\n", NOT_FOUND_TEXT);
    }
}

// Why the turn was not had, after "the instrument's turn".
std::string turnRefusalText(const TurnOutcome& turn) {
    switch (turn.refusal) {
    case TurnRefusal::None:
    case TurnRefusal::Kept:
        break;
    case TurnRefusal::CannotOpen:
        if (turn.error == ERROR_INVALID_HANDLE) {
            return printed("cannot be had: another program holds its name, %s, for an object "
                           "that is not a mutex",
                           TURN_MUTEX_NAME);
        }
        if (turn.error == ERROR_ACCESS_DENIED) {
            return printed("cannot be had: its mutex, %s, was made under security that shuts "
                           "this program out",
                           TURN_MUTEX_NAME);
        }
        return printed("cannot be had: its mutex, %s, can be neither made nor opened, ",
                       TURN_MUTEX_NAME) +
               errorText(turn.error);
    case TurnRefusal::WaitFailed:
        return "cannot be had: the wait for its mutex failed, " + errorText(turn.error);
    }
    return printed("was kept by another program for %lu ms",
                   static_cast<unsigned long>(MUTEX_WAIT_MS));
}

// The turn the survey waited for, by name, and how the wait ended.
std::string turnText(const TurnOutcome& turn) {
    std::string text = std::string(TURN_MUTEX_NAME) + ", ";
    switch (turn.refusal) {
    case TurnRefusal::None:
        return text + (turn.abandoned ? "had (a program that held it ended holding it; its last "
                                        "reply was given 2000 ms to pass first)"
                                      : "had");
    case TurnRefusal::Kept:
        return text + printed("kept by another program for %lu ms",
                              static_cast<unsigned long>(MUTEX_WAIT_MS));
    case TurnRefusal::CannotOpen:
        return text + "cannot be made or opened, " + errorText(turn.error);
    case TurnRefusal::WaitFailed:
        break;
    }
    return text + "the wait for it failed, " + errorText(turn.error);
}

const char* turnAdvice(const TurnOutcome& turn) {
    if (turn.refusal == TurnRefusal::Kept) {
        return "another program is using the instrument through Orvane.dll: let it finish or "
               "close it, then run the probe again";
    }
    if (turn.refusal == TurnRefusal::CannotOpen && turn.error == ERROR_ACCESS_DENIED) {
        return "a program with other rights (an elevated one with an Orvane.dll older than this) "
               "made the instrument's turn: close it or give it this Orvane.dll, then run the "
               "probe again";
    }
    if (turn.refusal == TurnRefusal::CannotOpen && turn.error == ERROR_INVALID_HANDLE) {
        return "close the program that holds the name, then run the probe again; restarting "
               "Windows frees it too";
    }
    return "close the other programs that use the instrument, then run the probe again";
}

// Whether the search passed over the interface for its reports: another collection of the
// instrument, or another device with its IDs, never one the DLL could take.
bool otherReports(const ProbedInterface& seen) {
    return seen.searched && (seen.step.verdict == SearchVerdict::OtherReports ||
                             seen.step.verdict == SearchVerdict::ReportsUnreadable);
}

// What to do, for the outcome `code`.
void printAdvice(const ProbeReport& report, int code, FILE* out) {
    std::vector<int> instruments;
    for (std::size_t i = 0; i < report.interfaces.size(); ++i) {
        if (hasInstrumentIds(report.interfaces[i]) && !otherReports(report.interfaces[i])) {
            instruments.push_back(static_cast<int>(i));
        }
    }
    if (code == PROBE_NOT_USABLE && instruments.empty() && !report.turnRefused) {
        std::fprintf(out,
                     "advice: no interface with the instrument's IDs carries its %u-byte "
                     "reports: unplug the instrument and plug it back in; if this stays, the "
                     "device with those IDs is not the instrument\n",
                     static_cast<unsigned>(REPORT_SIZE));
    }
    if (code == PROBE_NOT_PRESENT) {
        std::fprintf(out,
                     "advice: plug the instrument in and run the probe again; the system "
                     "shows it with IDs %04X:%04X\n",
                     DEVICE_VENDOR_ID, DEVICE_PRODUCT_ID);
    }
    if (code == PROBE_NO_ENUMERATION) {
        std::fprintf(out, "advice: the system's device list cannot be read: restart the computer "
                          "and run the probe again\n");
    }
    for (int i : instruments) {
        const ProbedInterface& seen = report.interfaces[static_cast<std::size_t>(i)];
        if (i == report.taken || code != PROBE_NOT_USABLE || report.turnRefused) {
            continue;
        }
        const OpenOutcome& refused = !seen.write.opened ? seen.write : seen.read;
        if (!seen.write.opened || !seen.read.opened) {
            if (refused.error == ERROR_SHARING_VIOLATION) {
                std::fprintf(out,
                             "advice: interface %d is held by another program (error 32): "
                             "close that program, then run the probe again\n",
                             i + 1);
            } else if (refused.error == ERROR_ACCESS_DENIED) {
                std::fprintf(out,
                             "advice: interface %d refuses access (error 5): close the "
                             "program that holds it, then run the probe again\n",
                             i + 1);
            } else {
                std::fprintf(out,
                             "advice: interface %d does not open (error %lu): unplug the "
                             "instrument and plug it back in\n",
                             i + 1, static_cast<unsigned long>(refused.error));
            }
        } else if (seen.searched && seen.step.verdict == SearchVerdict::PathNotKept) {
            std::fprintf(out,
                         "advice: interface %d's path is too long for the DLL: Windows "
                         "makes it from the device instance ID of the instrument's HID "
                         "interface (Device Manager, Details, Device instance path), not from "
                         "the USB port or hub, so another port gives it the same path; the DLL "
                         "cannot use this interface\n",
                         i + 1);
        } else {
            std::fprintf(out,
                         "advice: interface %d cannot be used: unplug the instrument and "
                         "plug it back in\n",
                         i + 1);
        }
    }
    if (code == PROBE_NOT_ANSWERING) {
        std::fprintf(out,
                     "advice: interface %d does not answer: close any other program that "
                     "talks to the instrument, or unplug it and plug it back in\n",
                     report.taken + 1);
    }
    if (report.taken >= 0 && instruments.size() > 1) {
        int other = instruments[0] != report.taken ? instruments[0] : instruments[1];
        if (code == PROBE_NOT_ANSWERING) {
            std::fprintf(out,
                         "advice: the DLL takes interface %d because it comes first in the "
                         "system's order, answering or not; unplug that instrument to have "
                         "it take interface %d\n",
                         report.taken + 1, other + 1);
        } else {
            std::fprintf(out,
                         "advice: %u interfaces have the instrument's IDs; the DLL uses "
                         "interface %d, the first in the system's order; unplug the others "
                         "to use another\n",
                         static_cast<unsigned>(instruments.size()), report.taken + 1);
        }
    }
    if (report.turnRefused) {
        std::fprintf(out, "advice: %s\n", turnAdvice(report.turn));
    }
    if (report.listChanged) {
        std::fprintf(out, "advice: the devices changed while the probe looked: run it again\n");
    }
}

int outcome(const ProbeReport& report) {
    if (!report.enumerated) {
        return PROBE_NO_ENUMERATION;
    }
    if (report.turnRefused) {
        return PROBE_NOT_USABLE;
    }
    if (report.taken >= 0) {
        bool answeredAll = report.infoResult == TRANSFER_DONE && report.sampleAsked &&
                           report.sampleResult == TRANSFER_DONE;
        return answeredAll ? PROBE_FOUND : PROBE_NOT_ANSWERING;
    }
    for (const ProbedInterface& seen : report.interfaces) {
        if (hasInstrumentIds(seen)) {
            return PROBE_NOT_USABLE;
        }
    }
    return PROBE_NOT_PRESENT;
}

const char* outcomeText(const ProbeReport& report, int code) {
    if (report.turnRefused) {
        return report.turn.refusal == TurnRefusal::Kept
                   ? "another program holds the instrument's turn, so the DLL cannot use it now"
                   : "the instrument's turn cannot be had, so the DLL cannot use it now";
    }
    switch (code) {
    case PROBE_FOUND:
        return "found, and it answered";
    case PROBE_NOT_ANSWERING:
        return "found, but it does not answer";
    case PROBE_NOT_USABLE:
        return "the instrument's IDs are present, but the DLL can use none of them";
    case PROBE_NO_ENUMERATION:
        return "the system's HID interfaces cannot be listed";
    default:
        return "no interface has the instrument's IDs";
    }
}

void printSimulationBanner(std::span<const SimulatedInstrument> instruments) {
    std::printf("== SIMULATED HID stack: nothing real is attached or touched ==\n"
                "orvane-host's own HID, device-setup, file, wait and clock imports call its "
                "simulated stack while the probe looks.\n");
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        char description[INSTRUMENT_DESCRIPTION_SIZE];
        describeInstrument(instruments[i], description);
        std::printf("  simulated instrument %u: %s\n", static_cast<unsigned>(i + 1), description);
    }
}

// The probe's conversation: the DLL's search, then one info-block read and, if the blocks came,
// one sample exchange. Returns no reply: readLuminance's would be made from what it leaves.
char* converse() {
    ProbeReport& report = *observed;
    searchObserver = watchSearch;
    bool found = ensureDevice() == 1;
    searchObserver = nullptr;
    if (found) {
        transferObserver = watchTransfer;
        report.infoResult = readDeviceInfo();
        if (report.infoResult == TRANSFER_DONE) {
            report.sampleAsked = true;
            report.sampleResult = readSamples();
        }
        transferObserver = nullptr;
        report.record = *deviceRecord;
        // The record is the probe's own (orvane-host's copy of the product), not the DLL's.
        forgetDevice();
    }
    return nullptr;
}

} // namespace

std::span<const char* const> probeServices() {
    static std::vector<const char*> services;
    if (services.empty()) {
        // The in-process lock stays orvane-host's own: the simulated stack takes it too, as its
        // world lock. Nothing in the simulation needs to see it; the session mutex is rebound.
        for (const char* service : orvaneServices()) {
            bool stacks = false;
            for (const char* own : sim::ownServices()) {
                stacks = stacks || std::strcmp(service, own) == 0;
            }
            if (!stacks) {
                services.push_back(service);
            }
        }
        services.insert(services.end(), std::begin(PROBE_OWN_SERVICES),
                        std::end(PROBE_OWN_SERVICES));
    }
    return services;
}

void survey(ProbeReport& report) {
    report = ProbeReport{};
    report.taken = -1;
    QueryPerformanceFrequency(&counterFrequency);
    // hid.dll from the system folder, as the DLL takes it, held for the whole survey.
    if (!holdHidLibrary()) {
        report.enumerationError = GetLastError();
        return;
    }
    listInterfaces(report);
    if (!report.enumerated) {
        releaseHidLibrary();
        return;
    }
    observed = &report;
    // The search and the exchanges take the DLL's own turn at the instrument, as readLuminance
    // does, so that they never cross a conversation of a host in another process.
    char* refused = inDeviceTurn(converse, &report.turn);
    report.turnRefused = refused != nullptr;
    std::free(refused);
    observed = nullptr;
    releaseHidLibrary();
}

int printReport(const ProbeReport& report, FILE* out) {
    int code = outcome(report);
    if (!report.enumerated) {
        std::fprintf(out, "probe: the HID interfaces cannot be listed: %s\n",
                     errorText(report.enumerationError).c_str());
    } else {
        std::size_t count = report.interfaces.size();
        std::fprintf(out, "probe: %u HID interface%s present, in the system's order\n",
                     static_cast<unsigned>(count), count == 1 ? "" : "s");
    }
    for (std::size_t i = 0; i < report.interfaces.size(); ++i) {
        const ProbedInterface& seen = report.interfaces[i];
        unsigned number = static_cast<unsigned>(i + 1);
        if (seen.path.empty()) {
            std::fprintf(out, "interface %u: no path, %s\n", number,
                         errorText(seen.pathError).c_str());
        } else {
            std::fprintf(out, "interface %u: %s\n", number, pathText(seen.path).c_str());
            std::fprintf(out, "  ids: %s\n", idsText(seen).c_str());
            std::fprintf(out, "  reports: %s\n", capsText(seen).c_str());
            std::fprintf(out, "  opens for writing: %s\n", openText(seen.write).c_str());
            std::fprintf(out, "  opens for reading: %s\n", openText(seen.read).c_str());
        }
        if (!seen.searched) {
            if (report.taken >= 0) {
                std::fprintf(out,
                             "  search: not looked at: the search took interface %d and stopped "
                             "there\n",
                             report.taken + 1);
            } else {
                std::fprintf(out, "  search: not looked at\n");
            }
        } else if (seen.step.verdict == SearchVerdict::Taken) {
            std::fprintf(out, "  search: taken\n");
        } else {
            std::fprintf(out, "  search: passed over: %s\n", passedOverReason(seen).c_str());
        }
    }
    if (report.listEndError != 0) {
        std::fprintf(out, "probe: the list ended early: %s\n",
                     errorText(report.listEndError).c_str());
    }
    if (report.enumerated) {
        std::fprintf(out, "turn: %s\n", turnText(report.turn).c_str());
    }
    if (report.taken >= 0) {
        std::fprintf(out, "taken: interface %d\n", report.taken + 1);
        printTaken(report, out);
    } else if (report.turnRefused) {
        std::fprintf(out, "taken: none: the instrument's turn %s; the search did not run\n",
                     turnRefusalText(report.turn).c_str());
    } else if (report.enumerated) {
        std::fprintf(out, "taken: none\n");
    }
    std::fprintf(out, "result: %s (exit %d)\n", outcomeText(report, code), code);
    printAdvice(report, code, out);
    return code;
}

int runProbe(bool simulate, std::span<const SimulatedInstrument> instruments) {
    ProbeReport report;
    if (simulate) {
        Simulation simulation{};
        buildSimulatedWorld(instruments, simulation);
        printSimulationBanner(instruments);
        std::fflush(stdout);
        Rebinding rebinding{};
        if (!rebindImports(GetModuleHandleW(nullptr), probeServices(), simulatedServices(),
                           rebinding)) {
            std::fprintf(stderr, "orvane-host: cannot simulate: %s\n", rebinding.error);
            return EXIT_NO_SIMULATION;
        }
        survey(report);
        restoreImports(rebinding);
        int open = simulatedOpenHandles();
        if (open != 0) {
            std::fprintf(stderr, "orvane-host: the probe left %d handles open\n", open);
            return EXIT_LEAK;
        }
    } else {
        survey(report);
    }
    int code = printReport(report, stdout);
    std::fflush(stdout);
    return code;
}
