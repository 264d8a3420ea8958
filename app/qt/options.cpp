/*
 * Turns the command line into ProgramOptions with QCommandLineParser. Help, version and every
 * error are printed here, and each of them sets exitNow so the caller stops at once. Errors also
 * set exitCode to 2, while help and version leave it as ProgramOptions sets it. Each --port value
 * is resolved to a port name and kept in the order given; the first one that cannot be resolved
 * ends the whole parse.
 */
#include "app/qt/options.h"

#include <QCommandLineParser>
#include <cstdio>

#include "app/resource.h"
#include "serial/port_list.h"

ProgramOptions ParseProgramOptions(const QStringList& arguments) {
    ProgramOptions options;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes a DB image into the device on a serial port and reads the version stamp of the "
        "image it holds."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version(QStringList{QStringLiteral("version")},
                                     QStringLiteral("Print the program's version and exit."));
    parser.addOption(version);
    const QCommandLineOption port(
        QStringList{QStringLiteral("port")},
        QStringLiteral("Look for the device only on this serial port (a name such as ttyUSB0 or "
                       "pts/3, or a path); repeat for more ports, tried in order."),
        QStringLiteral("NAME"));
    parser.addOption(port);

    // Without an application object the parser cannot name the program itself.
    const QString helpText =
        parser.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("dbloader"));
    // On a parse error such as an unknown option, the error and then the help both go to stderr.
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "%s\n%s", qPrintable(parser.errorText()), qPrintable(helpText));
        options.exitNow = true;
        options.exitCode = 2;
        return options;
    }
    // Help is checked before version, so --help --version prints only the help.
    if (parser.isSet(help)) {
        std::printf("%s", qPrintable(helpText));
        options.exitNow = true;
        return options;
    }
    if (parser.isSet(version)) {
        std::printf("dbloader %s\n", DBLOADER_VERSION);
        options.exitNow = true;
        return options;
    }
    // The program takes no positional arguments, and only the first stray one is named.
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "unexpected argument: %s\n",
                     qPrintable(parser.positionalArguments().first()));
        options.exitNow = true;
        options.exitCode = 2;
        return options;
    }
    // Values come in command-line order, so --port ttyUSB0 --port pts/3 yields two entries in that
    // order.
    for (const QString& value : parser.values(port)) {
        const std::string name = PortNameFromArgument(value.toStdString());
        // An empty name means the argument matched no port; one bad --port rejects the whole
        // command line instead of being skipped.
        if (name.empty()) {
            std::fprintf(stderr, "no such serial port: %s\n", qPrintable(value));
            options.exitNow = true;
            options.exitCode = 2;
            return options;
        }
        options.ports.push_back(name);
    }
    return options;
}
