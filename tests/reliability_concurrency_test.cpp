// Concurrency: eighteen processes at once edit the rules, write single settings switches and
// whole FTP records, and rewrite the TFTP configuration, while readers read every file; and
// threads of one process write records and TFTP configurations at once.
//
// What must hold: no edit is lost (every editor's adds and deletes, every switch's last value
// and the last record are in the files at the end, and each switch reads back as written the
// moment after its write); no reader ever sees a partial file (every rule line whole, every
// settings line a whole key="value" line with every key present, the INI file byte for byte one
// that the setter generates); under the settings-file lock, a reader sees one record and one
// TFTP configuration, never keys of two writers mixed; and nothing deadlocks: every process
// finishes within the time limit and no lock wait times out. Counts and time are bounded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/run_program.h"
#include "support/sysroot.h"
#include "support/waits.h"
#include "varnftp.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kEditors = 4;
constexpr int kUsersPerEditor = 10; // each editor adds all, then deletes the first half
constexpr int kSwitchWrites = 30;
constexpr int kRecordWriters = 3;
constexpr int kRecordWrites = 40;
constexpr int kTftpWriters = 2;
constexpr int kTftpWrites = 40;
constexpr auto kTimeLimit = std::chrono::seconds(90);

constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kSettings[] = "/etc/varninfo.conf";
constexpr char kIni[] = "/etc/opentftp.ini";

struct Switch {
    const char *key;
    int (*set)(int);
};
const Switch kSwitches[] = {{"ftp_use_utf8", VARNFTPUseUTF8Set},
                            {"ftp_enable_umask", VARNFTPUmaskEnabledSet},
                            {"ftp_enable_ascii_mode", VARNFTPASCIIEnabledSet},
                            {"ftp_enable_fips", VARNFTPFIPSEnabledSet}};
constexpr int kSwitchWriters = 5; // the four switches and the timeout

const char *const kRecordKeys[] = {"ftpport",
                                   "ftp_trans_ext_ip",
                                   "ftpflowcontrol",
                                   "ftpmaxuploadrate",
                                   "ftpmaxdownloadrate",
                                   "ftpanonymouslogin",
                                   "ftpanonymouschroot",
                                   "ftpanonymousroot",
                                   "ftplowport",
                                   "ftphighport",
                                   "ftpsupportutf8",
                                   "ftpmaxconnperip",
                                   "ftpxferlog",
                                   "ftp_enable_fxp",
                                   "ftpUserChroot"};

std::string UserName(int editor, int j) {
    return "ed" + std::to_string(editor) + "u" + std::to_string(j);
}
unsigned Uid(int editor, int j) {
    return 2000u + static_cast<unsigned>(editor * 100 + j);
}

// One FTP record per (writer, write): every field says which, so a mix shows.
int RecordMark(int writer, int i) {
    return (writer + 1) * 1000 + i;
}
FTPCONF Record(int mark) {
    FTPCONF c;
    std::memset(&c, 0, sizeof c);
    std::snprintf(c.szPort, sizeof c.szPort, "%d", mark);
    std::snprintf(c.szAnonymousRoot, sizeof c.szAnonymousRoot, "/share/anon%d", mark);
    int b = mark % 2;
    c.blTransExtIP = c.blFlowControl = c.blAnonymousLogin = c.blAnonymousChroot = b;
    c.blSupportUTF8 = c.blXferLog = c.blEnableFXP = c.blUserChroot = b;
    c.nMaxUploadRate = c.nMaxDownloadRate = c.nMaxConnPerIP = mark;
    c.nLowPort = 10000 + mark;
    c.nHighPort = 20000 + mark;
    return c;
}
// The mark of a record read back, or -1 when its fields come from different records.
int MarkOf(const FTPCONF &c) {
    int mark = c.nMaxUploadRate;
    FTPCONF want = Record(mark);
    want.nServiceMode = c.nServiceMode;
    return std::memcmp(&want, &c, sizeof c) == 0 ? mark : -1;
}

int TftpMark(int writer, int i) {
    return 100000 + writer * 1000 + i;
}
TFTPCONF Tftp(int mark) {
    TFTPCONF c;
    std::memset(&c, 0, sizeof c);
    int b = mark % 2;
    c.blEnabled = 1;
    c.blPXEEnabled = c.blAllowWrite = c.blAllowAllClients = c.blXferLog = b;
    std::snprintf(c.szRootPath, sizeof c.szRootPath, "/share/pxe/%d", mark);
    std::snprintf(c.szPXEBootLoader, sizeof c.szPXEBootLoader, "boot%d.0", mark);
    std::snprintf(c.szClientFrom, sizeof c.szClientFrom, "10.0.%d.1", mark % 250);
    std::snprintf(c.szClientTo, sizeof c.szClientTo, "10.0.%d.200", mark % 250);
    c.nTimeout = mark;
    return c;
}
// Whether the INI part of a configuration read back is the one written.
bool SameIniPart(const TFTPCONF &read, const TFTPCONF &written) {
    return read.blAllowWrite == written.blAllowWrite &&
           read.blAllowAllClients == written.blAllowAllClients &&
           read.blXferLog == written.blXferLog &&
           std::strcmp(read.szRootPath, written.szRootPath) == 0 &&
           (written.blAllowAllClients ||
            (std::strcmp(read.szClientFrom, written.szClientFrom) == 0 &&
             std::strcmp(read.szClientTo, written.szClientTo) == 0));
}
// Whether the settings keys of a configuration read back are one write's ("boot<mark>.0" and
// the PXE switch of that mark), and, given `written`, that write's.
bool SameSettingsPart(const TFTPCONF &read, const TFTPCONF *written = nullptr) {
    int mark = -1;
    if (std::sscanf(read.szPXEBootLoader, "boot%d.0", &mark) != 1)
        return false;
    const TFTPCONF own = Tftp(mark);
    const TFTPCONF &want = written ? *written : own;
    return read.blPXEEnabled == own.blPXEEnabled &&
           std::strcmp(read.szPXEBootLoader, want.szPXEBootLoader) == 0;
}

// The INI file as the setter generates it for a record.
std::string IniOf(const TFTPCONF &c) {
    std::string s = "[LISTEN-ON]\n\n[HOME]\nvarn_tftproot=" + std::string(c.szRootPath) +
                    "\n\n[LOGGING]\nAll\n\n[ALLOWED-CLIENTS]\n";
    if (!c.blAllowAllClients)
        s += "varn_allowclientrange=" + std::string(c.szClientFrom) + "-" + c.szClientTo + "\n";
    s += "\n[TFTP-OPTIONS]\nusername=root\nread=Y\n";
    s += std::string("overwrite=") + (c.blAllowWrite ? "Y" : "N") + "\n";
    s += std::string("write=") + (c.blAllowWrite ? "Y" : "N") + "\n";
    s += std::string("varnlog=") + (c.blXferLog ? "Y" : "N") + "\n";
    s += "timeout=" + std::to_string(c.nTimeout) + "\n\n";
    return s;
}
// The mark of an INI file, or -1 when it is not one the setter generates.
int IniMark(const std::string &ini) {
    static const std::regex timeout("timeout=(-?[0-9]+)\n\n$");
    std::smatch m;
    if (!std::regex_search(ini, m, timeout))
        return -1;
    int mark = std::stoi(m[1]);
    return ini == IniOf(Tftp(mark)) ? mark : -1;
}

// What the processes share: counters, the first error of each, and the writers' progress.
struct Slot {
    std::atomic<int> ops;
    std::atomic<int> failures;
    char role[32];
    char error[256];
};
struct Shared {
    std::atomic<int> writers_done;
    std::atomic<long> longest_lock_wait_us;
    std::atomic<int> reads, partial_reads, locked_reads, mixed_reads;
    // Through the getters, without the lock: FTP records, and TFTP configurations whose
    // settings keys or INI file were mixed (one file of two writes), or whose settings keys and
    // INI file were of different writes (two files, replaced one after the other).
    std::atomic<int> record_reads, mixed_records, tftp_reads, tftp_files_apart;
    Slot slots[32];
};

class ReliabilityConcurrencyTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        auto users = varntest::DefaultUsers();
        for (int e = 0; e < kEditors; ++e)
            for (int j = 0; j < kUsersPerEditor; ++j)
                users.push_back({UserName(e, j), Uid(e, j), 100, "/share/homes/" + UserName(e, j)});
        SetAccounts(users, varntest::DefaultGroups());
        shared_ = static_cast<Shared *>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(shared_, MAP_FAILED);
        new (shared_) Shared{};
    }
    void TearDown() override {
        ::munmap(shared_, sizeof(Shared));
        SysRootTest::TearDown();
    }

    // Starts `body` in a process of its own; its failures go to its slot.
    void Start(const std::string &role, bool writer, std::function<void(Slot &)> body) {
        int index = static_cast<int>(pids_.size());
        Slot &slot = shared_->slots[index];
        std::snprintf(slot.role, sizeof slot.role, "%s", role.c_str());
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::alarm(static_cast<unsigned>(kTimeLimit.count()) + 30);
            body(slot);
            if (writer)
                ++shared_->writers_done;
            ::_exit(slot.failures.load() == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        pids_.push_back(pid);
        writers_ += writer ? 1 : 0;
    }

    static void Failure(Slot &slot, const std::string &what) {
        if (slot.failures++ == 0)
            std::snprintf(slot.error, sizeof slot.error, "%s", what.c_str());
    }

    bool WritersRunning(Clock::time_point start) const {
        return shared_->writers_done.load() < writers_ && Clock::now() - start < kTimeLimit;
    }

    // Runs `settings_lock`-guarded code, measuring the wait.
    static bool Locked(Shared *shared, const std::function<void()> &body) {
        auto start = Clock::now();
        if (VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5) < 0)
            return false;
        long waited =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        long seen = shared->longest_lock_wait_us.load();
        while (waited > seen && !shared->longest_lock_wait_us.compare_exchange_weak(seen, waited)) {
        }
        body();
        VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS);
        return true;
    }

    Shared *shared_ = nullptr;
    std::vector<pid_t> pids_;
    int writers_ = 0;
};

std::string Setting(const char *key) {
    char value[4096] = {};
    VLIBCFileGetKeyValue(kSettings, key, value, sizeof value, 0);
    return value;
}

std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t offset = 0;
    while (offset < text.size()) {
        size_t nl = text.find('\n', offset);
        lines.push_back(
            text.substr(offset, nl == std::string::npos ? std::string::npos : nl - offset));
        if (nl == std::string::npos)
            break;
        offset = nl + 1;
    }
    return lines;
}

TEST_F(ReliabilityConcurrencyTest, EighteenProcessesLoseNoEditAndNoReaderSeesAPartialFile) {
    // Seeds: one rule every editor keeps, every settings key present.
    WriteFile(kRules, "group:100:/public\n");
    std::string settings = "hostname=\"nas\"\nuserHomeEnable=\"yes\"\n";
    for (const auto &sw : kSwitches)
        settings += std::string(sw.key) + "=\"yes\"\n";
    settings += "ftptimeout=\"300\"\n";
    WriteSettings(settings);
    FTPCONF seed = Record(RecordMark(0, 0));
    ASSERT_EQ(VARNFTPConfSet(&seed), 0);
    TFTPCONF tftp_seed = Tftp(TftpMark(0, 0));
    ASSERT_EQ(VARNTFTPConfSet(&tftp_seed), 0);
    const auto start = Clock::now();

    // Rule editors: add each of their users, then delete the first half again, half of them
    // by name and half by id.
    for (int e = 0; e < kEditors; ++e) {
        Start("rule editor " + std::to_string(e), true, [e](Slot &slot) {
            for (int j = 0; j < kUsersPerEditor; ++j) {
                VLIBSZLIST *names = VLIBCSzListAlloc(1);
                VLIBCSzListPush(&names, UserName(e, j).c_str());
                if (VARNFTPAddChrootUser(names) != 0)
                    Failure(slot, "add " + UserName(e, j));
                VLIBCSzListFree(names);
                ++slot.ops;
            }
            for (int j = 0; j < kUsersPerEditor / 2; ++j) {
                VLIBSZLIST *list = VLIBCSzListAlloc(1);
                int result;
                if (e % 2 == 0) {
                    VLIBCSzListPush(&list, UserName(e, j).c_str());
                    result = VARNFTPChrootRuleDelete(1, list);
                } else {
                    VLIBCSzListPush(&list, std::to_string(Uid(e, j)).c_str());
                    result = VARNFTPChrootRuleDeleteById(1, list);
                }
                if (result != 0)
                    Failure(slot, "delete " + UserName(e, j));
                VLIBCSzListFree(list);
                ++slot.ops;
            }
        });
    }
    // Single switches and the timeout, one writer each, each reading its key back.
    for (int s = 0; s < kSwitchWriters; ++s) {
        Start("switch writer " + std::to_string(s), true, [s](Slot &slot) {
            for (int i = 0; i < kSwitchWrites; ++i) {
                const char *key = s < 4 ? kSwitches[s].key : "ftptimeout";
                std::string want = s < 4 ? (i % 2 ? "yes" : "no") : std::to_string(100 + i);
                int result = s < 4 ? kSwitches[s].set(i % 2) : VARNFTPTimeOutSet(100 + i);
                if (result != 0)
                    Failure(slot, std::string("set ") + key);
                else if (Setting(key) != want)
                    Failure(slot, std::string(key) + " lost its write of " + want + ", reads " +
                                      Setting(key));
                ++slot.ops;
            }
        });
    }
    // Whole FTP records.
    for (int w = 0; w < kRecordWriters; ++w) {
        Start("record writer " + std::to_string(w), true, [w](Slot &slot) {
            for (int i = 1; i <= kRecordWrites; ++i) {
                FTPCONF c = Record(RecordMark(w, i));
                if (VARNFTPConfSet(&c) != 0)
                    Failure(slot, "VARNFTPConfSet " + std::to_string(RecordMark(w, i)) +
                                      " failed, last error " + std::to_string(VLIBCErrGet()));
                ++slot.ops;
            }
        });
    }
    // TFTP configurations.
    for (int w = 0; w < kTftpWriters; ++w) {
        Start("TFTP writer " + std::to_string(w), true, [w](Slot &slot) {
            for (int i = 1; i <= kTftpWrites; ++i) {
                TFTPCONF c = Tftp(TftpMark(w, i));
                if (VARNTFTPConfSet(&c) != 0)
                    Failure(slot, "VARNTFTPConfSet " + std::to_string(TftpMark(w, i)) +
                                      " failed, last error " + std::to_string(VLIBCErrGet()));
                ++slot.ops;
            }
        });
    }

    // Readers without the lock: whole files only.
    Shared *shared = shared_;
    Start("rule reader", false, [&, shared](Slot &slot) {
        static const std::regex rule("user:[0-9]+:/home|group:100:/public");
        while (WritersRunning(start)) {
            auto text = ReadFile(kRules);
            ++shared->reads;
            bool whole = text && !text->empty() && text->back() == '\n';
            if (whole)
                for (const auto &line : SplitLines(*text))
                    whole = whole && std::regex_match(line, rule);
            VLIBSZLIST *list = VLIBCSzListAlloc(16);
            int n = VARNFTPChrootRuleEnum(&list);
            VLIBCSzListFree(list);
            if (!whole || n < 1) {
                ++shared->partial_reads;
                Failure(slot, "partial rule file: " + text.value_or("<missing>"));
            }
            ++slot.ops;
        }
    });
    Start("settings reader", false, [&, shared](Slot &slot) {
        static const std::regex line("[A-Za-z0-9_.-]+=\"[^\"]*\"");
        while (WritersRunning(start)) {
            auto text = ReadFile(kSettings);
            ++shared->reads;
            bool whole = text && !text->empty() && text->back() == '\n';
            std::vector<std::string> lines = whole ? SplitLines(*text) : std::vector<std::string>{};
            for (const auto &l : lines)
                whole = whole && std::regex_match(l, line);
            // Every key that was there from the start is still there: no line went missing.
            whole = whole && lines.size() == 2 + 5 + 15 + 3;
            if (!whole) {
                ++shared->partial_reads;
                Failure(slot, "partial settings file: " + text.value_or("<missing>"));
            }
            // The record read without the lock is one writer's all the same.
            FTPCONF c;
            if (VARNFTPConfGet(&c) != 0)
                Failure(slot, "VARNFTPConfGet failed");
            else if (++shared->record_reads; MarkOf(c) < 0) {
                ++shared->mixed_records;
                Failure(slot, "mixed FTP record read without the lock");
            }
            ++slot.ops;
        }
    });
    Start("INI reader", false, [&, shared](Slot &slot) {
        while (WritersRunning(start)) {
            auto text = ReadFile(kIni);
            ++shared->reads;
            if (!text || IniMark(*text) < 0) {
                ++shared->partial_reads;
                Failure(slot, "INI file not one the setter writes: " + text.value_or("<missing>"));
            }
            TFTPCONF c;
            if (VARNTFTPConfGet(&c) != 0)
                Failure(slot, "VARNTFTPConfGet failed");
            else if (++shared->tftp_reads;
                     !SameIniPart(c, Tftp(c.nTimeout)) || !SameSettingsPart(c)) {
                ++shared->mixed_records;
                Failure(slot, "mixed TFTP file read without the lock");
            } else if (Tftp(c.nTimeout).szPXEBootLoader != std::string(c.szPXEBootLoader)) {
                ++shared->tftp_files_apart;
            }
            ++slot.ops;
        }
    });
    // A reader under the settings-file lock: one record, one TFTP configuration.
    Start("locked reader", false, [&, shared](Slot &slot) {
        while (WritersRunning(start)) {
            bool ok = Locked(shared, [&] {
                FTPCONF c;
                int mark = VARNFTPConfGet(&c) == 0 ? MarkOf(c) : -1;
                auto ini = ReadFile(kIni);
                int tftp = ini ? IniMark(*ini) : -1;
                TFTPCONF t = Tftp(tftp);
                bool same_tftp = tftp >= 0 && Setting("pxebootloader") == t.szPXEBootLoader &&
                                 Setting("pxeenable") == (t.blPXEEnabled ? "yes" : "no") &&
                                 Setting("tftpxferlog") == (t.blXferLog ? "yes" : "no");
                ++shared->locked_reads;
                if (mark < 0 || !same_tftp) {
                    ++shared->mixed_reads;
                    Failure(slot, "mixed under the lock: record " + std::to_string(mark) +
                                      ", TFTP " + std::to_string(tftp));
                }
            });
            if (!ok)
                Failure(slot, "settings-file lock not taken within 5 s");
            ++slot.ops;
            std::this_thread::sleep_for(milliseconds(2));
        }
    });

    // Everyone must finish within the limit: a deadlock shows as a process still running.
    bool finished = true;
    for (size_t i = 0; i < pids_.size(); ++i) {
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pids_[i], &status, WNOHANG)) == 0 &&
               Clock::now() - start < kTimeLimit + std::chrono::seconds(5))
            std::this_thread::sleep_for(milliseconds(10));
        if (done == 0) {
            finished = false;
            ::kill(pids_[i], SIGKILL);
            ::waitpid(pids_[i], &status, 0);
        }
        Slot &slot = shared_->slots[i];
        EXPECT_TRUE(done != 0) << slot.role << " still running at the time limit";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << slot.role << ": " << slot.failures.load() << " failures, first: " << slot.error;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(finished);

    // Nothing lost: the final files hold every editor's and writer's last word.
    int lost = 0;
    std::multiset<std::string> want_rules{"group:100:/public"};
    for (int e = 0; e < kEditors; ++e)
        for (int j = kUsersPerEditor / 2; j < kUsersPerEditor; ++j)
            want_rules.insert("user:" + std::to_string(Uid(e, j)) + ":/home");
    auto rule_lines = SplitLines(ReadFile(kRules).value_or(""));
    std::multiset<std::string> have_rules(rule_lines.begin(), rule_lines.end());
    for (const auto &r : want_rules)
        lost += have_rules.count(r) == 1 ? 0 : 1;
    lost += static_cast<int>(
        have_rules.size() > want_rules.size() ? have_rules.size() - want_rules.size() : 0);
    EXPECT_EQ(have_rules, want_rules);
    for (int s = 0; s < 4; ++s) {
        std::string want = (kSwitchWrites - 1) % 2 ? "yes" : "no";
        lost += Setting(kSwitches[s].key) == want ? 0 : 1;
        EXPECT_EQ(Setting(kSwitches[s].key), want) << kSwitches[s].key;
    }
    lost += Setting("ftptimeout") == std::to_string(100 + kSwitchWrites - 1) ? 0 : 1;
    EXPECT_EQ(Setting("ftptimeout"), std::to_string(100 + kSwitchWrites - 1));
    FTPCONF final_record;
    ASSERT_EQ(VARNFTPConfGet(&final_record), 0);
    int mark = MarkOf(final_record);
    bool last_record = false;
    for (int w = 0; w < kRecordWriters; ++w)
        last_record |= mark == RecordMark(w, kRecordWrites);
    lost += last_record ? 0 : 1;
    EXPECT_TRUE(last_record) << "the record read back is " << mark;
    int tftp = IniMark(ReadFile(kIni).value_or(""));
    bool last_tftp = false;
    for (int w = 0; w < kTftpWriters; ++w)
        last_tftp |= tftp == TftpMark(w, kTftpWrites);
    lost += last_tftp ? 0 : 1;
    EXPECT_TRUE(last_tftp) << "the INI file is that of " << tftp;
    EXPECT_EQ(Setting("pxebootloader"), Tftp(tftp).szPXEBootLoader);

    int edits = 0, reader_ops = 0;
    for (size_t i = 0; i < pids_.size(); ++i)
        (i < static_cast<size_t>(writers_) ? edits : reader_ops) += shared_->slots[i].ops.load();
    std::printf("concurrency: %zu processes, %d edits, %d lost; %d reads, %d partial; %d reads "
                "under the settings-file lock, %d mixed; %d FTP records and %d TFTP configurations "
                "read without it, %d mixed, %d TFTP files of different writes; longest lock wait "
                "%ld ms; %.1f s\n",
                pids_.size(), edits, lost, shared_->reads.load(), shared_->partial_reads.load(),
                shared_->locked_reads.load(), shared_->mixed_reads.load(),
                shared_->record_reads.load(), shared_->tftp_reads.load(),
                shared_->mixed_records.load(), shared_->tftp_files_apart.load(),
                shared_->longest_lock_wait_us.load() / 1000, seconds);
    EXPECT_EQ(shared_->mixed_records.load(), 0);
    RecordProperty("processes", static_cast<int>(pids_.size()));
    RecordProperty("edits", edits);
    RecordProperty("lost", lost);
    EXPECT_GE(pids_.size(), 16u);
    EXPECT_EQ(edits, kEditors * (kUsersPerEditor + kUsersPerEditor / 2) +
                         kSwitchWriters * kSwitchWrites + kRecordWriters * kRecordWrites +
                         kTftpWriters * kTftpWrites);
    EXPECT_EQ(lost, 0);
    // The readers ran alongside the writers, not only after them.
    EXPECT_GT(shared_->reads.load(), 3 * 10);
    EXPECT_GT(shared_->locked_reads.load(), 10);
}

// Threads of one process take the settings-file lock as processes do: two threads' record
// writes, and two threads' TFTP writes, never interleave their keys, and a thread reading
// under the lock sees one record and one TFTP configuration, never keys of two writers mixed.
TEST_F(ReliabilityConcurrencyTest, ThreadsOfOneProcessNeverInterleaveTheirKeys) {
    constexpr int kWrites = 25;
    WriteSettings("userHomeEnable=\"yes\"\n");
    FTPCONF seed = Record(RecordMark(0, 0));
    ASSERT_EQ(VARNFTPConfSet(&seed), 0);
    TFTPCONF tftp_seed = Tftp(TftpMark(0, 0));
    ASSERT_EQ(VARNTFTPConfSet(&tftp_seed), 0);

    std::atomic<int> failures{0}, writers_left{4}, locked_reads{0}, mixed_reads{0};
    std::mutex first_failure_mutex;
    std::string first_failure;
    auto fail = [&](const std::string &what) {
        std::lock_guard<std::mutex> guard(first_failure_mutex);
        if (failures++ == 0)
            first_failure = what;
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 1; i <= kWrites; ++i) {
                FTPCONF c = Record(RecordMark(w, i));
                if (VARNFTPConfSet(&c) != 0)
                    fail("VARNFTPConfSet failed, last error " + std::to_string(VLIBCErrGet()));
            }
            --writers_left;
        });
        threads.emplace_back([&, w] {
            for (int i = 1; i <= kWrites; ++i) {
                TFTPCONF c = Tftp(TftpMark(w, i));
                if (VARNTFTPConfSet(&c) != 0)
                    fail("VARNTFTPConfSet failed, last error " + std::to_string(VLIBCErrGet()));
            }
            --writers_left;
        });
    }
    Shared *shared = shared_;
    threads.emplace_back([&] {
        while (writers_left > 0) {
            bool ok = Locked(shared, [&] {
                FTPCONF c;
                int mark = VARNFTPConfGet(&c) == 0 ? MarkOf(c) : -1;
                auto ini = ReadFile(kIni);
                int tftp = ini ? IniMark(*ini) : -1;
                TFTPCONF t = Tftp(tftp);
                bool same_tftp = tftp >= 0 && Setting("pxebootloader") == t.szPXEBootLoader &&
                                 Setting("pxeenable") == (t.blPXEEnabled ? "yes" : "no") &&
                                 Setting("tftpxferlog") == (t.blXferLog ? "yes" : "no");
                ++locked_reads;
                if (mark < 0 || !same_tftp) {
                    ++mixed_reads;
                    fail("mixed under the lock: record " + std::to_string(mark) + ", TFTP " +
                         std::to_string(tftp));
                }
            });
            if (!ok)
                fail("settings-file lock not taken within 5 s");
            std::this_thread::yield();
        }
    });
    for (auto &thread : threads)
        thread.join();

    std::printf("concurrency: threads: 4 writer threads, %d writes; %d reads under the "
                "settings-file lock, %d mixed; longest lock wait %ld ms\n",
                4 * kWrites, locked_reads.load(), mixed_reads.load(),
                shared_->longest_lock_wait_us.load() / 1000);
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_EQ(mixed_reads.load(), 0);
    EXPECT_GT(locked_reads.load(), 10);
    // Threads that ask again at once do not keep a waiting thread out.
    EXPECT_LT(shared_->longest_lock_wait_us.load(), 4'000'000L);
    // The files hold one writer's last record and one writer's last TFTP configuration whole.
    FTPCONF final_record;
    ASSERT_EQ(VARNFTPConfGet(&final_record), 0);
    int mark = MarkOf(final_record);
    EXPECT_TRUE(mark == RecordMark(0, kWrites) || mark == RecordMark(1, kWrites)) << mark;
    int tftp = IniMark(ReadFile(kIni).value_or(""));
    EXPECT_TRUE(tftp == TftpMark(0, kWrites) || tftp == TftpMark(1, kWrites)) << tftp;
    EXPECT_EQ(Setting("pxebootloader"), Tftp(tftp).szPXEBootLoader);
}

// The checks the readers rely on refuse what a torn or mixed write would leave.
TEST_F(ReliabilityConcurrencyTest, ReaderChecksRefuseMixedRecordsAndCutIniFiles) {
    FTPCONF c = Record(RecordMark(1, 3));
    EXPECT_EQ(MarkOf(c), RecordMark(1, 3));
    c.nHighPort = Record(RecordMark(2, 3)).nHighPort; // one key from another writer
    EXPECT_EQ(MarkOf(c), -1);
    std::string ini = IniOf(Tftp(TftpMark(1, 4)));
    EXPECT_EQ(IniMark(ini), TftpMark(1, 4));
    EXPECT_EQ(IniMark(ini.substr(0, ini.size() - 1)), -1);
    EXPECT_EQ(IniMark(ini.substr(0, 40)), -1);
    EXPECT_EQ(IniMark(""), -1);
    std::string other = IniOf(Tftp(TftpMark(0, 4)));
    size_t cut = other.find("\n\n[LOGGING]");                       // after the root line
    EXPECT_EQ(IniMark(other.substr(0, cut) + ini.substr(cut)), -1); // two files spliced
    // And the generated text is what the setter writes.
    TFTPCONF t = Tftp(TftpMark(1, 5));
    ASSERT_EQ(VARNTFTPConfSet(&t), 0);
    EXPECT_EQ(ReadFile(kIni).value_or(""), IniOf(t));
}

// Writers that take the settings-file lock back to back must not starve a caller that waits
// for it: the lock is free between any two write sequences, and a caller that waits there gets
// it long before its 5 s run out.
TEST_F(ReliabilityConcurrencyTest, BusyRecordWritersDoNotStarveAWaitingCaller) {
    WriteSettings("userHomeEnable=\"yes\"\n");
    const auto start = Clock::now();
    const auto busy = std::chrono::seconds(8);
    for (int w = 0; w < 4; ++w) {
        Start("busy writer " + std::to_string(w), true, [&, w](Slot &slot) {
            for (int i = 1; Clock::now() - start < busy; ++i) {
                FTPCONF c = Record(RecordMark(w, i % 1000));
                if (VARNFTPConfSet(&c) != 0)
                    Failure(slot, "VARNFTPConfSet failed");
                ++slot.ops;
            }
        });
    }
    Shared *shared = shared_;
    Start("waiting caller", false, [&, shared](Slot &slot) {
        // Once every writer has written, they are busy.
        varntest::WaitUntil([&] {
            for (int w = 0; w < 4; ++w)
                if (shared->slots[w].ops == 0)
                    return false;
            return true;
        });
        while (Clock::now() - start < busy - std::chrono::seconds(1)) {
            if (!Locked(shared, [&] { ++shared->locked_reads; }))
                Failure(slot, "settings-file lock not taken within 5 s while writers ran");
            ++slot.ops;
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    for (size_t i = 0; i < pids_.size(); ++i) {
        int status = 0;
        ::waitpid(pids_[i], &status, 0);
        Slot &slot = shared_->slots[i];
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << slot.role << ": " << slot.failures.load() << " failures, first: " << slot.error;
    }
    std::printf("settings-file lock: %d takes by a waiting caller while 4 writers ran, longest "
                "wait %ld ms\n",
                shared_->locked_reads.load(), shared_->longest_lock_wait_us.load() / 1000);
    // Well within the 5 s a caller waits, on a loaded machine too.
    EXPECT_LT(shared_->longest_lock_wait_us.load(), 4'000'000L);
}

// Commands that change different fields of the FTP record at once lose none of the edits they
// confirmed: each ftp set reads the record under the lock it writes it under, so an edit that
// exited 0 is in the record until the same field is set again. Each of eight writers owns one
// field and sets it to a new value round after round; after every confirmed set the writer's
// value is the last one of its field, and at the end every field holds its writer's last value.
TEST_F(ReliabilityConcurrencyTest, ConcurrentFtpSetsOfDifferentFieldsLoseNoConfirmedEdit) {
    WriteSettings("hostname=\"nas\"\n");
    const std::string cli = varntest::BuildDir() + "/cli/varnftp";
    struct Field {
        const char *name, *key;
    };
    const Field fields[] = {
        {"max-upload-rate", "ftpmaxuploadrate"},
        {"max-download-rate", "ftpmaxdownloadrate"},
        {"max-conn-per-ip", "ftpmaxconnperip"},
        {"port", "ftpport"},
        {"trans-ext-ip", "ftp_trans_ext_ip"},
        {"flow-control", "ftpflowcontrol"},
        {"xfer-log", "ftpxferlog"},
        {"enable-fxp", "ftp_enable_fxp"},
    };
    constexpr int kRounds = 8;
    auto value = [](int field, int round) {
        if (field >= 4)
            return std::string(round % 2 == 0 ? "on" : "off");
        return std::to_string((field == 3 ? 2000 : 100) + round);
    };
    auto stored = [](int field, int round) {
        if (field >= 4)
            return std::string(round % 2 == 0 ? "yes" : "no");
        return std::to_string((field == 3 ? 2000 : 100) + round);
    };
    std::vector<pid_t> writers;
    const auto start = Clock::now();
    for (int f = 0; f < 8; ++f) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(120);
            for (int round = 0; round < kRounds; ++round) {
                auto outcome =
                    varntest::RunProgram({cli, "--root", root(), "ftp", "set",
                                          std::string(fields[f].name) + "=" + value(f, round)});
                if (outcome.status != 0) {
                    std::fprintf(stderr, "%s: %s\n", fields[f].name, outcome.output.c_str());
                    ::_exit(2);
                }
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int lost = 0;
    for (int f = 0; f < 8; ++f) {
        char got[64] = {};
        VLIBCFileGetKeyValue(kSettings, fields[f].key, got, sizeof got, 0);
        if (stored(f, kRounds - 1) != got) {
            ++lost;
            ADD_FAILURE() << fields[f].name << " holds " << got << ", not its last confirmed value "
                          << stored(f, kRounds - 1);
        }
    }
    std::printf("concurrency: 8 ftp set writers of different fields x %d rounds in %.1f s: %d "
                "failed, %d confirmed edits lost\n",
                kRounds, seconds, failed, lost);
    RecordProperty("lost_confirmed_edits", lost);
    EXPECT_EQ(failed, 0);
}

} // namespace
