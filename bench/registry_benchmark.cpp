// The registry of one server that reports devices without end: taking 20,000 reports (the first
// kMaxDevicesPerServer kept, the rest dropped), then building LIST and the client-state document
// at the cap. The reports read their auto-use keys from a real configuration file, as the
// client does.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <string>

#include "app/config_store.h"
#include "control/client_state_xml.h"
#include "control/list_text.h"
#include "foundation/server_registry.h"
#include "memory_application.h"

namespace {

using kt::DeviceEvent;
using kt::ServerRegistry;

constexpr uint32_t kReports = 20000;

// Settings read from a configuration file in /tmp, written once.
class FileApplication : public kt::test::MemoryApplication {
  public:
    FileApplication() : path_(wxString::Format("/tmp/registry_benchmark_%d.ini", ::getpid())) {
        kt::ConfigFileChoice choice;
        choice.kind = kt::ConfigFileChoice::Kind::Explicit;
        choice.configPath = path_;
        choice.localFile = path_;
        store_.open(choice);
        store_.writeString("/AutoShare/Other.1.2.3", "1");
        store_.writeString("/General/AutoFind", "0");
        store_.flush();
    }
    ~FileApplication() override {
        store_.close();
        std::remove(path_.utf8_str());
    }
    bool configReadString(const wxString& key, wxString& out) override {
        return store_.readString(key, out);
    }
    bool configGetBool(const wxString& key, bool defaultValue) override {
        bool value = defaultValue;
        store_.readBool(key, value, defaultValue);
        return value;
    }

  private:
    wxString path_;
    kt::ConfigStore store_;
};

kt::ConnectionEvent hub() {
    kt::ConnectionEvent connection;
    connection.connectionId = 1;
    connection.state = 3;
    connection.serverName = "Many hub";
    connection.hostname = "manyhost";
    connection.host = "127.0.0.1";
    connection.port = 17600;
    return connection;
}

DeviceEvent report(uint32_t address) {
    DeviceEvent device;
    device.connectionId = 1;
    device.address = address;
    device.state = 1;
    device.idVendor = 0x1234;
    device.idProduct = 0x5678;
    device.vendor = "Fake Vendor";
    device.product = "Dev";
    return device;
}

void fill(ServerRegistry& registry) {
    registry.applyConnectionEvent(hub());
    for (uint32_t address = 1; address <= kReports; ++address) {
        registry.applyDeviceEvent(report(address));
    }
}

void BM_TwentyThousandReports(benchmark::State& state) {
    wxLogNull quiet;  // the one error of the cap
    for (auto _ : state) {
        ServerRegistry registry;
        fill(registry);
        benchmark::DoNotOptimize(registry.find(1)->devices.size());
    }
    state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(BM_TwentyThousandReports)->Unit(benchmark::kMillisecond);

void BM_ListAtTheCap(benchmark::State& state) {
    wxLogNull quiet;
    FileApplication app;
    ServerRegistry registry;
    fill(registry);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kt::listText(app, registry, false).length());
    }
}
BENCHMARK(BM_ListAtTheCap)->Unit(benchmark::kMillisecond);

void BM_ClientStateAtTheCap(benchmark::State& state) {
    wxLogNull quiet;
    FileApplication app;
    ServerRegistry registry;
    fill(registry);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kt::clientStateXml(app, registry).length());
    }
}
BENCHMARK(BM_ClientStateAtTheCap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    wxInitializer wx;  // the configuration file needs the framework's traits
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
