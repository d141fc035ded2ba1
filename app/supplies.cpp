// Supply levels of a network printer, read from its Printer MIB over SNMP.
#include "supplies.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

#include "jobs.h"

namespace vlapp {
namespace {

// A printer whose agent did not answer is asked again after this many seconds.
constexpr time_t kAskAgainAfter = 300;

std::mutex g_mutex;
std::map<int, time_t> g_silentUntil;  // printer id -> time

// An SNMPv1 get-request of sysObjectID.0 with community "public".
constexpr unsigned char kProbe[] = {0x30, 0x26, 0x02, 0x01, 0x00, 0x04, 0x06, 'p',  'u',  'b',
                                    'l',  'i',  'c',  0xa0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01,
                                    0x00, 0x02, 0x01, 0x00, 0x30, 0x0e, 0x30, 0x0c, 0x06, 0x08,
                                    0x2b, 0x06, 0x01, 0x02, 0x01, 0x01, 0x02, 0x00, 0x05, 0x00};

// Whether an SNMP agent answers at the address of the printer's connection, within a second.
// The framework waits two seconds for each unanswered question; a host without an agent says so
// at once (its port is closed), so this asks once, quickly, first.
bool AgentAnswers(int connection) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return false;
    }
    if (peer.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(161);
    } else if (peer.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(161);
    } else {
        return false;
    }
    const int fd = socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool answered = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), length) == 0 &&
        send(fd, kProbe, sizeof kProbe, 0) == static_cast<ssize_t>(sizeof kProbe)) {
        pollfd p{fd, POLLIN, 0};
        unsigned char reply[1500];
        answered = poll(&p, 1, 1000) == 1 && recv(fd, reply, sizeof reply, 0) > 0;
    }
    close(fd);
    return answered;
}

void Read(pappl_printer_t* printer, pappl_device_t* device, int connection) {
    const int id = papplPrinterGetID(printer);
    pappl_supply_t supplies[32];
    const int count = AgentAnswers(connection) ? papplDeviceGetSupplies(device, 32, supplies) : 0;
    std::lock_guard lock(g_mutex);
    if (count > 0) {
        papplPrinterSetSupplies(printer, count < 32 ? count : 32, supplies);
        g_silentUntil.erase(id);
    } else {
        g_silentUntil[id] = time(nullptr) + kAskAgainAfter;
    }
}

}  // namespace

SupplyReader::SupplyReader(pappl_printer_t* printer, pappl_device_t* device) {
    const int connection = DeviceSocket(printer, device);
    if (connection < 0) {
        return;  // not a network printer
    }
    {
        std::lock_guard lock(g_mutex);
        auto silent = g_silentUntil.find(papplPrinterGetID(printer));
        if (silent != g_silentUntil.end() && time(nullptr) < silent->second) {
            return;
        }
    }
    thread_ = std::thread(Read, printer, device, connection);
}

SupplyReader::~SupplyReader() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace vlapp
