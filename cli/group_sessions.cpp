// varnftp sessions: the live FTP and SFTP sessions, as the servers' session modules record
// them at the login (confinement/session_record.h), and the end of one.
//
//   varnftp sessions list         id, service, account, client address, where confined, since
//   varnftp sessions end ID...    end these sessions (their processes), as listed
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "confinement/session_record.h"
#include "groups.h"

namespace varncli {
namespace {

using varn::confinement::SessionRecord;

// Names the directory in failure reports; ListSessions is called without it.
constexpr char kRecordDir[] = "/run/varn/sessions";

// The time is broken down in UTC, which the literal Z in the format states. With a four-digit year
// the text takes 20 characters: 10 for the date, T, 8 for the time and Z, well within the buffer.
std::string SinceText(std::time_t since) {
    struct tm fields {};
    ::gmtime_r(&since, &fields);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return buffer;
}

// An empty client or directory becomes null; a null directory means the session is not confined,
// as the table words it. The pid appears here but not in the table.
nlohmann::json SessionJson(const SessionRecord &session) {
    return {{"id", session.id},
            {"service", varn::confinement::ServiceName(session.service)},
            {"account", session.account},
            {"client", session.client.empty() ? nlohmann::json() : nlohmann::json(session.client)},
            {"directory",
             session.directory.empty() ? nlohmann::json() : nlohmann::json(session.directory)},
            {"since", SinceText(session.since)},
            {"pid", session.pid}};
}

// On false the failure has been reported and `status` holds the exit code to return. On true
// `status` is left as it was, so callers set it first. The reason comes in `error`, hence
// last_error is off.
bool Read(const Context &ctx, std::vector<SessionRecord> &sessions, int &status) {
    std::string error;
    if (varn::confinement::ListSessions(sessions, error))
        return true;
    status = Fail(ctx, {.what = "cannot list the sessions: " + error,
                        .subject = OnDisk(kRecordDir),
                        .last_error = false,
                        .reads = {kRecordDir}});
    return false;
}

int List(const Context &ctx) {
    std::vector<SessionRecord> sessions;
    int status = kExitOk;
    if (!Read(ctx, sessions, status))
        return status;
    if (ctx.json) {
        // Made an array explicitly, so that with no session the output holds [] and not null.
        nlohmann::json list = nlohmann::json::array();
        for (const SessionRecord &session : sessions)
            list.push_back(SessionJson(session));
        PrintJson({{"sessions", list}});
        return kExitOk;
    }
    if (sessions.empty()) {
        Say(ctx, "No FTP or SFTP session.");
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    // The cells must keep the order of the headings passed to PrintTable below.
    for (const SessionRecord &session : sessions)
        rows.push_back({session.id, varn::confinement::ServiceName(session.service),
                        session.account, session.client.empty() ? "-" : session.client,
                        session.directory.empty() ? "(not confined)" : session.directory,
                        SinceText(session.since)});
    PrintTable({"ID", "SERVICE", "ACCOUNT", "CLIENT", "CONFINED TO", "SINCE"}, rows);
    return kExitOk;
}

// Works in two passes: the first turns the ids into records and refuses the whole command at an
// unknown id, the second ends the sessions in the order given.
int End(const Context &ctx, const std::vector<std::string> &ids) {
    std::vector<SessionRecord> sessions;
    int status = kExitOk;
    if (!Read(ctx, sessions, status))
        return status;
    // Every id is found before any session ends.
    std::vector<const SessionRecord *> chosen;
    for (const std::string &id : ids) {
        const SessionRecord *found = nullptr;
        for (const SessionRecord &session : sessions)
            if (session.id == id)
                found = &session;
        if (found == nullptr)
            return Refuse(ctx,
                          "no live session is " + Quoted(id) +
                              " (varnftp sessions list shows them); nothing was ended",
                          id);
        // Points into `sessions`, which must not grow or be reordered from here on, or the
        // pointers would dangle.
        chosen.push_back(found);
    }
    nlohmann::json ended = nlohmann::json::array();
    // Stops at the first failure, and what was ended stays ended. Given three ids where the second
    // fails, the first session is gone, the third is not tried, and the hint says so.
    for (const SessionRecord *session : chosen) {
        std::string error;
        if (!varn::confinement::EndSession(*session, error))
            return Fail(ctx,
                        {.what = "cannot end the session " + Quoted(session->id) + ": " + error,
                         .subject = session->id,
                         .last_error = false,
                         .hint = ended.empty() ? "" : "the sessions before it were ended"});
        // Recorded in text mode too, because the failure hint above depends on whether the list is
        // empty.
        ended.push_back(session->id);
        // Said as each session ends, so the lines already printed stay true if a later one fails.
        // The JSON document waits until the whole list has succeeded.
        if (!ctx.json)
            Say(ctx, "ended " + session->id + " (" +
                         varn::confinement::ServiceName(session->service) + " " +
                         Shown(session->account) +
                         (session->client.empty() ? "" : " from " + session->client) + ")");
    }
    if (ctx.json)
        PrintJson({{"ended", ended}});
    return kExitOk;
}

} // namespace

void AddSessionsGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "sessions", "The live FTP and SFTP sessions");
    group
        ->add_subcommand("list", "List the live FTP and SFTP sessions: account, client address, "
                                 "where confined, since when")
        ->callback([&ctx] { ctx.Run([&ctx] { return List(ctx); }); });
    auto *end = group->add_subcommand("end", "End FTP or SFTP sessions, by their ids as listed");
    // Shared with the callback, which runs after this function has returned. The option is
    // required, so End is not run with an empty list.
    auto ids = std::make_shared<std::vector<std::string>>();
    end->add_option("ID", *ids, "a session's id, as sessions list shows it (ftp-1234, ssh-5678)")
        ->required();
    end->callback([&ctx, ids] { ctx.Run([&ctx, ids] { return End(ctx, *ids); }); });
}

} // namespace varncli
