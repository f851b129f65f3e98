/*
 * Reads the command line and hands control to the shell, which first initializes and then runs
 * until it is stopped. Parsing, help and the check of the output options all finish before the
 * shell exists, so a wrong command line touches neither the data folder nor the log. The result of
 * each stage becomes the process's exit code.
 */
#include <exception>
#include <iostream>
#include <string>

#include <boost/program_options.hpp>

#include "shell/Log.h"
#include "shell/OutputOptions.h"
#include "shell/ServerShell.h"

namespace po = boost::program_options;

int main(int argc, char* argv[]) {
    po::options_description options("VLX REST server command line options", 80, 40);
    options.add_options()
        ("help,h", "Produce help message.")
        ("address,a", po::value<std::string>()->default_value("localhost"), "Set VLX REST server ip address.")
        ("port,p", po::value<std::string>()->default_value("7278"), "Set port number.")
        ("grabber_name,g", po::value<std::string>()->default_value("default"), "Set grabber name.");
    Kestrix::OutputOptions::Describe(options);

    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const po::error& e) {
        std::cerr << e.what() << std::endl;
        std::cout << "Use 'vlx-rest --help' to see the valid command line options." << std::endl;
        return Kestrix::ServerShell::kExitBadCommandLine;
    }

    // Answered before the output options are checked, so help is shown even next to a refused
    // output value.
    if (values.count("help")) {
        std::cout << "example usage: vlx-rest --address localhost --port 7278 --grabber_name default" << std::endl
                  << options << std::endl
                  << "Exit codes: 0 stopped by a stop signal (Ctrl+C, SIGTERM, SIGHUP); 1 this help;\n"
                     "2 start-up failed (data folder, camera grabber, tracker or listening address);\n"
                     "255 the command line could not be read.\n";
        return Kestrix::ServerShell::kExitHelp;
    }

    // These three options have defaults, so the entries exist and as<std::string>() succeeds when
    // the user gave none of them.
    const std::string address = values["address"].as<std::string>();
    const std::string port = values["port"].as<std::string>();
    const std::string grabberName = values["grabber_name"].as<std::string>();
    std::string outputError;
    const Kestrix::OutputOptions::Overrides outputOptions = Kestrix::OutputOptions::FromCommandLine(values, outputError);
    if (!outputError.empty()) {
        std::cerr << outputError << std::endl;
        std::cout << "Use 'vlx-rest --help' to see the valid command line options." << std::endl;
        // The system keeps the low eight bits of the exit status, so -1 arrives as 255, the same
        // as kExitBadCommandLine.
        return -1;
    }

    Kestrix::ServerShell shell;
    // Needed before RunServer, which reads these values when it starts the outputs.
    shell.SetOutputOptions(outputOptions);
    try {
        shell.InitializeServer(grabberName);
    } catch (const std::exception& e) {
        // Without a data folder, a log or a tracker service there is nothing to run.
        std::cerr << "vlx-rest: start-up failed: " << e.what() << std::endl;
        // RunServer closes the log on the normal path; this return skips it, so the failure is
        // written and the log closed here.
        Mox::Log::Write(std::string("Start-up failed: ") + e.what());
        Mox::Log::Close();
        return Kestrix::ServerShell::kExitStartFailed;
    }
    return shell.RunServer(address, port);
}
