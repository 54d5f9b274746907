# shellcheck shell=bash
# Sourced by scripts/package-test and the appliance lab (tests/labs/appliance_lab.sh): the
# Debian packages built from the tree, with dpkg-buildpackage in a clean export of it.
#
# The export is the tree as git holds it: HEAD, with the uncommitted changes of tracked files
# (what `git stash create` records, without touching the work tree or any ref); untracked files
# are not in it.

debian_packages=(libvarnftp5 libvarnftp-dev libvarncore1 libvarncore-dev libvarnsdk1 libvarnsdk-dev
    varnftp varn-platform-dist)

# source_commit SRC: the commit the packages are built from (HEAD, or HEAD with the uncommitted
# changes of tracked files).
source_commit() {
    local changes
    changes=$(git -C "$1" stash create 2>/dev/null) || changes=
    if [ -n "$changes" ]; then echo "$changes"; else git -C "$1" rev-parse HEAD; fi
}

# export_source SRC COMMIT DIR: the tree of COMMIT in DIR (which must not exist).
export_source() {
    mkdir -p "$3" && git -C "$1" archive --format=tar "$2" | tar -x -C "$3"
}

# build_debian_packages SRC_DIR: dpkg-buildpackage in SRC_DIR (an export), whose parent receives
# the packages; the build's output goes to SRC_DIR/../build.log. DEB_BUILD_OPTIONS is kept when
# set, else the build runs as many jobs as build_jobs allows.
build_debian_packages() {
    local dir=$1 jobs
    # shellcheck source=build_jobs.sh
    . "$(dirname "${BASH_SOURCE[0]}")/build_jobs.sh"
    jobs=$(build_jobs) || return 1
    (cd "$dir" && DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$jobs}" \
        dpkg-buildpackage -us -uc -b) >"$dir/../build.log" 2>&1
}

# package_files DIR: the .deb of each package, in the order of debian_packages; fails naming a
# package whose file is missing.
package_files() {
    local package file
    for package in "${debian_packages[@]}"; do
        for file in "$1/${package}_"*.deb; do break; done
        if [ ! -f "$file" ]; then
            echo "no package file for $package in $1" >&2
            return 1
        fi
        echo "$file"
    done
}
