// The security descriptor a caller hands CreateMutexW or CreateMutexExW, read byte by byte from
// its self-relative form, as the system validates it before it makes the object: offsets and
// sizes within the parts they name, revisions, and SIDs in their text form. It reads with its
// own offsets, not the product's structures, so that it checks what the product lays down.
#include "world.h"

#include <cstring>

namespace {

using namespace sim;

// Offsets within the self-relative header, an ACL header, an ACE header and a SID (winnt.h).
constexpr std::size_t HEADER_SIZE = 20;
constexpr std::size_t ACL_HEADER_SIZE = 8;
constexpr std::size_t ACE_HEADER_SIZE = 4;
constexpr std::size_t SID_FIXED_SIZE = 8;
constexpr BYTE SUB_AUTHORITIES_AT_MOST = 15;
constexpr SECURITY_DESCRIPTOR_CONTROL CONTROL_SELF_RELATIVE = 0x8000;
constexpr SECURITY_DESCRIPTOR_CONTROL CONTROL_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL CONTROL_SACL_PRESENT = 0x0010;
// The ACE types whose body is a mask and then a SID: access allowed and denied, system audit,
// mandatory label.
constexpr BYTE MASK_AND_SID_TYPES[] = {0x00, 0x01, 0x02, 0x11};

template <typename T>
T readAt(const BYTE* bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes + at, sizeof(T));
    return value;
}

// The SID at `at`, whose room is `room` bytes, as text; "" with `wrong` told why when it does not
// fit or is malformed.
std::string sidText(const BYTE* bytes, std::size_t at, std::size_t room, std::string& wrong) {
    if (room < SID_FIXED_SIZE) {
        wrong += " a SID has no room for its header;";
        return "";
    }
    BYTE revision = bytes[at];
    BYTE count = bytes[at + 1];
    if (revision != 1 || count > SUB_AUTHORITIES_AT_MOST || SID_FIXED_SIZE + 4u * count > room) {
        wrong += " a SID of revision " + std::to_string(revision) + " with " +
                 std::to_string(count) + " sub-authorities in " + std::to_string(room) + " bytes;";
        return "";
    }
    std::uint64_t authority = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        authority = authority << 8 | bytes[at + 2 + i];
    }
    std::string text = "S-1-" + std::to_string(authority);
    for (std::size_t i = 0; i < count; ++i) {
        text += "-" + std::to_string(readAt<DWORD>(bytes, at + SID_FIXED_SIZE + 4 * i));
    }
    return text;
}

std::size_t sidSize(const BYTE* bytes, std::size_t at) {
    return SID_FIXED_SIZE + 4u * bytes[at + 1];
}

// The ACL at `at`: its ACEs, each within the ACL's size and DWORD-aligned.
std::vector<AceSeen> readAcl(const BYTE* bytes, std::size_t at, const char* which,
                             std::string& wrong) {
    std::vector<AceSeen> aces;
    if (at % 4 != 0) {
        wrong += std::string(" the ") + which + " is not DWORD-aligned;";
        return aces;
    }
    BYTE revision = bytes[at];
    WORD size = readAt<WORD>(bytes, at + 2);
    WORD count = readAt<WORD>(bytes, at + 4);
    if ((revision != 2 && revision != 4) || size < ACL_HEADER_SIZE || size % 4 != 0) {
        wrong += std::string(" the ") + which + " has revision " + std::to_string(revision) +
                 " and size " + std::to_string(size) + ";";
        return aces;
    }
    std::size_t offset = ACL_HEADER_SIZE;
    for (WORD i = 0; i < count; ++i) {
        if (offset + ACE_HEADER_SIZE > size) {
            wrong += std::string(" the ") + which + "'s ACE " + std::to_string(i) +
                     " starts beyond its size;";
            return aces;
        }
        std::size_t ace = at + offset;
        AceSeen seen{bytes[ace], bytes[ace + 1], 0, ""};
        WORD aceSize = readAt<WORD>(bytes, ace + 2);
        if (aceSize < ACE_HEADER_SIZE || aceSize % 4 != 0 || offset + aceSize > size) {
            wrong += std::string(" the ") + which + "'s ACE " + std::to_string(i) + " has size " +
                     std::to_string(aceSize) + ";";
            return aces;
        }
        bool maskAndSid = false;
        for (BYTE type : MASK_AND_SID_TYPES) {
            maskAndSid = maskAndSid || seen.type == type;
        }
        if (maskAndSid) {
            if (aceSize < ACE_HEADER_SIZE + 4 + SID_FIXED_SIZE) {
                wrong += std::string(" the ") + which + "'s ACE " + std::to_string(i) +
                         " has no room for its SID;";
                return aces;
            }
            seen.mask = readAt<DWORD>(bytes, ace + ACE_HEADER_SIZE);
            std::size_t sid = ace + ACE_HEADER_SIZE + 4;
            seen.sid = sidText(bytes, sid, aceSize - ACE_HEADER_SIZE - 4, wrong);
            if (!seen.sid.empty() && sidSize(bytes, sid) != aceSize - ACE_HEADER_SIZE - 4u) {
                wrong += std::string(" the ") + which + "'s ACE " + std::to_string(i) +
                         " is larger than its SID;";
            }
        }
        aces.push_back(seen);
        offset += aceSize;
    }
    if (offset != size) {
        wrong += std::string(" the ") + which + "'s size " + std::to_string(size) +
                 " leaves room beyond its ACEs (" + std::to_string(offset) + " bytes);";
    }
    return aces;
}

} // namespace

namespace sim::detail {

DescriptorSeen readSecurity(const SECURITY_ATTRIBUTES* security) {
    DescriptorSeen seen;
    if (security == nullptr || security->lpSecurityDescriptor == nullptr) {
        return seen;
    }
    seen.given = true;
    if (security->nLength != sizeof(SECURITY_ATTRIBUTES)) {
        seen.malformed +=
            " SECURITY_ATTRIBUTES.nLength is " + std::to_string(security->nLength) + ";";
    }
    const BYTE* bytes = static_cast<const BYTE*>(security->lpSecurityDescriptor);
    seen.control = readAt<SECURITY_DESCRIPTOR_CONTROL>(bytes, 2);
    if (bytes[0] != 1) {
        seen.malformed += " revision " + std::to_string(bytes[0]) + ";";
        return seen;
    }
    if ((seen.control & CONTROL_SELF_RELATIVE) == 0) {
        // The absolute form holds pointers; the product never lays one down.
        seen.malformed += " not self-relative;";
        return seen;
    }
    DWORD owner = readAt<DWORD>(bytes, 4);
    DWORD group = readAt<DWORD>(bytes, 8);
    DWORD sacl = readAt<DWORD>(bytes, 12);
    DWORD dacl = readAt<DWORD>(bytes, 16);
    for (DWORD offset : {owner, group, sacl, dacl}) {
        if (offset != 0 && offset < HEADER_SIZE) {
            seen.malformed +=
                " a part at offset " + std::to_string(offset) + ", inside the header;";
            return seen;
        }
    }
    seen.hasOwner = owner != 0;
    seen.hasGroup = group != 0;
    if (seen.hasOwner) {
        sidText(bytes, owner, SID_FIXED_SIZE + 4 * SUB_AUTHORITIES_AT_MOST, seen.malformed);
    }
    if (seen.hasGroup) {
        sidText(bytes, group, SID_FIXED_SIZE + 4 * SUB_AUTHORITIES_AT_MOST, seen.malformed);
    }
    // A present ACL at offset 0 is a null ACL: a null DACL grants everyone everything.
    if ((seen.control & CONTROL_SACL_PRESENT) != 0 && sacl != 0) {
        seen.sacl = readAcl(bytes, sacl, "SACL", seen.malformed);
    }
    if ((seen.control & CONTROL_DACL_PRESENT) != 0) {
        seen.nullDacl = dacl == 0;
        if (!seen.nullDacl) {
            seen.dacl = readAcl(bytes, dacl, "DACL", seen.malformed);
        }
    }
    return seen;
}

} // namespace sim::detail
