#pragma once
// A private docker engine for tests: `dockerd` on a socket of its own, with its
// data root, exec root, key and configuration in a temporary folder, the vfs
// storage driver, no bridge network and no iptables rules, so that it touches
// nothing of the machine's own docker set-up (/etc/docker, /var/lib/docker) and
// talks to loopback only. It is stopped by its process id when the object goes.
//
//   cr::test::DockerEngine engine;
//   if (!engine.Running()) GTEST_SKIP() << engine.SkipReason();
//   engine.Docker({"import", "tiny.tar", "127.0.0.1:5000/ns/tiny:1"});
//   run.env = engine.Env();   // DOCKER_HOST, DOCKER_CONFIG, PATH with its client first
//
// Images are only ever made locally (`docker import`, `docker save`): the engine
// has no registry mirror and is never asked to pull from a public registry.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_exe.hpp"

namespace cr::test {

class DockerEngine {
public:
    // Starts the engine and waits until it answers. When it cannot start (not
    // root, dockerd or its client not installed, the engine never answered),
    // `Running()` is false and `SkipReason()` says why.
    DockerEngine();
    ~DockerEngine();
    DockerEngine(const DockerEngine&) = delete;
    DockerEngine& operator=(const DockerEngine&) = delete;

    bool Running() const { return m_pid > 0; }
    const std::string& SkipReason() const { return m_skip_reason; }

    // unix://<folder>/docker.sock
    const std::string& Host() const { return m_host; }
    // The docker client of the engine's own installation (same version), which
    // the tests and the plug-in use: another client first on PATH may speak a
    // newer protocol than this engine.
    const std::string& Client() const { return m_client; }
    // A folder holding only `docker`, a link to `Client()`.
    std::string BinDir() const;

    // The environment that points docker clients at this engine: DOCKER_HOST,
    // DOCKER_CONFIG (a client configuration of its own, so that a login never
    // touches the user's), and PATH with `BinDir()` first.
    std::map<std::string, std::optional<std::string>> Env() const;

    // Runs the client against this engine.
    RunResult Docker(const std::vector<std::string>& args, const std::string& input = "",
                     std::chrono::seconds timeout = std::chrono::seconds(120)) const;

    // The engine's own log (its last `max_bytes`), for failure messages.
    std::string Log(std::size_t max_bytes = 4096) const;

    // Stops the engine (and the containerd it started), then removes its folder.
    void Stop();

private:
    std::string m_dir;
    std::string m_host;
    std::string m_client;
    std::string m_skip_reason;
    int m_pid = -1;
};

}  // namespace cr::test
