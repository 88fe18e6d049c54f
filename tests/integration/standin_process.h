// The stand-in services (tools/standin/lmvod_standin.py) as a child process
// of a test: started with its own peer-window name, stopped with SIGTERM, and
// told to end by itself should the test process die first.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace lmvod::itest {

// Runs argv[0] (looked up in PATH) with argv and waits for it. Returns the
// exit status (0 to 255), or -1 when it could not be started or did not exit
// normally; output goes to outputFile when one is given.
int RunProgram(const std::vector<std::string>& argv, const std::string& outputFile = {});

// Makes the named title sets under titlesDir with tests/fixtures/make_titles.py
// (which keeps sets already made). Test processes running side by side
// serialise on a lock file beside titlesDir. Empty on success, else why not.
std::string MakeTitles(const std::string& titlesDir, const std::vector<std::string>& sets);

class StandInProcess {
public:
    struct Ports {
        int cdn = 0;
        int ruvo = 0;
        int control = 0;
        std::string serverHost;
        std::string peerName;
        // With --ipv6 and --tls-dir (0 and "" without them).
        int cdn6 = 0;                // plain, on ::1
        int cdnHttps = 0;            // https on the content network's address
        int cdn6Https = 0;           // https on ::1
        int cdnHttpsWrongHost = 0;   // https, certificate for another name
        int cdnHttpsSelfSigned = 0;  // https, certificate signed by itself
        std::string tlsCaFile;       // the test CA that signed the others
    };

    StandInProcess() = default;
    ~StandInProcess();
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    // Starts the stand-in over titlesDir with the given extra options and
    // waits (up to 20 s) for its ports file. The access secret must already be
    // in the environment. Empty on success, else why not (with its output).
    std::string Start(const std::string& titlesDir, const std::vector<std::string>& extraOptions);

    // SIGTERM, then waits up to 5 s before SIGKILL. Returns the exit status
    // (the stand-in exits with 0 on SIGTERM), -1 when it had to be killed or
    // was not running. Removes the scratch folder. Safe to call twice.
    int Stop();

    bool IsRunning() const { return m_pid > 0; }
    const Ports& GetPorts() const { return m_ports; }
    std::string ReadOutput() const;
    // A scratch folder of this run, removed with its contents by Stop.
    const std::string& ScratchDir() const { return m_dir; }

private:
    pid_t m_pid = -1;
    std::unique_ptr<test_support::TempDir> m_scratch;
    std::string m_dir;
    std::string m_portsFile;
    std::string m_outputFile;
    Ports m_ports;
};

}  // namespace lmvod::itest
