# shellcheck shell=bash disable=SC2154
# (copy (machine.sh) come from the lab that sources it)
# The appliance lab's clients, sourced by tests/labs/appliance_lab.sh: real logins into the
# copy of the machine (tests/labs/appliance/machine.sh), from inside it, on its loopback.
#
# Every directory an account may be confined to holds a file .lab-where naming that directory,
# so a login tells where it landed by reading it: over FTP /.lab-where (the login's root is the
# directory; in an FTP URL the path is relative to the login's directory: %2F makes it
# absolute), over SFTP the one where the session starts (the session's root is the directory,
# or one that holds only it, and the session starts in it). A login that can read /etc/passwd
# is unconfined ("open") wherever it started.
#
#   ftp_lands USER PASSWORD [tls]   at:DIR | open | elsewhere | refused (curl's exit status)
#   sftp_lands USER                 the same, over SFTP with the lab's key
#   ssh_runs USER COMMAND...        runs a command over SSH with the lab's key; the lines of its
#                                   output marked "lab:" (a banner or message of the day is not)
#   port_holders tcp|udp PORT       "NAME PID" of each process that listens there
#   tftp_reads FILE                 whether a TFTP read of FILE on port 69 succeeds
#
# Every client's wait is bounded (curl's --max-time, ssh's ConnectTimeout and timeout(1)).

client_key=/root/.ssh/lab_client_key
ssh_options=(-i "$client_key" -o BatchMode=yes -o StrictHostKeyChecking=no
    -o UserKnownHostsFile=/dev/null -o ConnectTimeout=10 -o LogLevel=ERROR)

# place_where DIR: marks DIR as a place a login can land in.
place_where() {
    printf '%s\n' "$1" >"$copy$1/.lab-where" && chmod 0644 "$copy$1/.lab-where"
}

ftp_lands() {
    local user=$1 password=$2 tls=${3:-} options status where
    options=(-s --max-time 15 -u "$user:$password")
    [ -z "$tls" ] || options+=(--ssl-reqd -k)
    where=$(in_copy curl "${options[@]}" ftp://127.0.0.1/%2F.lab-where)
    status=$?
    case $status in
    0)
        echo "at:$where"
        return
        ;;
    9 | 19 | 78) ;; # logged in, but no such file at the root it was given
    *)
        echo "refused ($status)"
        return
        ;;
    esac
    if in_copy curl "${options[@]}" -o /dev/null ftp://127.0.0.1/%2Fetc/passwd; then
        echo open
    else
        echo elsewhere
    fi
}

sftp_lands() {
    local user=$1 output
    output=$(in_copy timeout 30 sftp "${ssh_options[@]}" -b - "$user@127.0.0.1" 2>&1 <<'EOF'
pwd
-get .lab-where /tmp/lab-where
-get /etc/passwd /tmp/lab-passwd
EOF
    )
    if ! grep -q '^Remote working directory: ' <<<"$output"; then
        echo "refused ($(tr '\n' ' ' <<<"$output" | cut -c1-160))"
    elif [ -s "$copy/tmp/lab-passwd" ]; then
        echo open
    elif [ -s "$copy/tmp/lab-where" ]; then
        echo "at:$(cat "$copy/tmp/lab-where")"
    else
        echo "elsewhere ($(tr '\n' ' ' <<<"$output" | cut -c1-300))"
    fi
    rm -f "$copy/tmp/lab-where" "$copy/tmp/lab-passwd"
}

ssh_runs() {
    local user=$1
    shift
    in_copy timeout 30 ssh "${ssh_options[@]}" "$user@127.0.0.1" "$@" 2>/dev/null | grep '^lab:'
}

# ssh_login_name USER: the name an SSH login with the lab's key runs commands as, if it may.
ssh_login_name() { ssh_runs "$1" 'echo "lab:$(id -un)"' | sed 's/^lab://'; }

port_holders() {
    local proto=$1 port=$2 flag=-t
    [ "$proto" = tcp ] || flag=-u
    in_copy ss -Hlnp "$flag" "sport = :$port" 2>/dev/null |
        grep -o '("[^"]*",pid=[0-9]*' | sed 's/^("\([^"]*\)",pid=\([0-9]*\)$/\1 \2/' | sort -u
}

tftp_reads() {
    in_copy curl -s --max-time 5 -o /dev/null "tftp://127.0.0.1/$1"
}
