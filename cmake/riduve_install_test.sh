#!/usr/bin/env bash
# cmake --install of this build into a DESTDIR, stripped, as a packager makes
# one, and the installed programs run from there:
#   - what is installed, and nothing else, each file once: the application
#     and riduve-account in the application's folder, the daemon in "fs"
#     and the sidebar agent in "finder" beside it, each beside its own
#     manifest, of the build's flavour, and links in bin/;
#   - the install record beside each program: the application, the daemon
#     and the sidebar agent, each under its own identifier, with the build
#     number and the digest of the installed executable;
#   - in the development flavour, against the development service, with an
#     update marker ("complete", as an update to this very installation
#     leaves it) that the daemon checks itself against and the application
#     settles against the install record: the installed riduve-account
#     creates an account with a voucher, mounts, writes a file, syncs and
#     unmounts; the installed application, started without a display,
#     connects by itself, mounts, uploads a file copied into its volume and
#     quits on SIGTERM, leaving no mount and no process, the marker as it
#     was (nothing to recover) and a manual-update record of this
#     installation. The production flavour's programs need the real
#     service: only the tool's usage is asked there.
#
# It installs what the build has built (nothing is built). It runs in a
# network namespace of its own where it can make one (as root), otherwise it
# holds /tmp/riduve-8793.lock. Without a usable /dev/fuse or fusermount3 the
# steps that mount are left out and the test ends skipped (exit 77) once the
# others passed.
#   riduve_install_test.sh CMAKE BUILD_DIR FLAVOUR PATH_TO_DEVSERVICE
set -uo pipefail

[[ -v OWN_NETWORK ]] || exec bash "$(dirname "$0")/own_network.sh" bash "$0" "$@"

cmake=$1
build=$2
flavour=$3
service=$4
VOUCHER=DEVVCHERDEVVCHER2026
source "$(dirname "$0")/../tools/devservice_test_helpers.sh"
source "$(dirname "$0")/../app/delegate/program_test_helpers.sh"

case $flavour in
  production) app_id=app.riduve.Riduve group=group.app.riduve.Riduve environment=production volume_name=Riduve ;;
  development) app_id=app.riduve.Riduve.dev group=group.app.riduve.Riduve.dev environment=local volume_name="Riduve Dev" ;;
  *) echo "FAIL: no flavour named \"$flavour\""; exit 2 ;;
esac

prefix=/opt/riduve
dest=$work/dest
root=$dest$prefix
folder=$root/libexec/riduve
home=$work/home
volume="$home/$volume_name"
container="$home/data/Riduve/$group"
daemon=$folder/fs/riduve-fs
app_pid=

cleanup() {
  [[ -n $app_pid ]] && kill -KILL "$app_pid" 2>/dev/null
  mounted "$volume" && fusermount3 -u -z "$volume"
  [[ -n $service_pid ]] && { kill -TERM $service_pid 2>/dev/null; wait $service_pid 2>/dev/null; }
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# --- The files -----------------------------------------------------------------

# Stripped, as a package is: the install record's digests must be those of
# the files installed, not of the ones built.
if ! DESTDIR=$dest "$cmake" --install "$build" --prefix "$prefix" --strip >"$work/install.out" 2>&1; then
  fail "cmake --install: $(cat "$work/install.out")"
  finish riduve-install
fi

listing=$(cd "$dest" && find . -type l -printf '%P l %l\n' -o -type f -printf '%P f\n' -o ! -type d -printf '%P %y\n' |
  sort)
expected=$(sort <<EOF
${prefix#/}/bin/riduve l ../libexec/riduve/riduve
${prefix#/}/bin/riduve-account l ../libexec/riduve/riduve-account
${prefix#/}/libexec/riduve/riduve f
${prefix#/}/libexec/riduve/riduve-account f
${prefix#/}/libexec/riduve/riduve-bundle.json f
${prefix#/}/libexec/riduve/riduve-install.json f
${prefix#/}/libexec/riduve/fs/riduve-fs f
${prefix#/}/libexec/riduve/fs/riduve-bundle.json f
${prefix#/}/libexec/riduve/fs/riduve-install.json f
${prefix#/}/libexec/riduve/finder/riduve-sidebar f
${prefix#/}/libexec/riduve/finder/riduve-bundle.json f
${prefix#/}/libexec/riduve/finder/riduve-install.json f
${prefix#/}/share/riduve/NativeEnglish.txt f
EOF
)
[[ $listing == "$expected" ]] ||
  fail "the installed files (path, type, link) differ from the installation's:
$(diff <(echo "$expected") <(echo "$listing"))"

# Every file installed once, and listed where cmake --install lists them.
manifest=$build/install_manifest.txt
[[ -z $(sort "$manifest" | uniq -d) ]] || fail "installed more than once: $(sort "$manifest" | uniq -d)"
[[ $(sort -u "$manifest") == "$(sed 's/ .*//; s|^|/|' <<<"$listing")" ]] ||
  fail "install_manifest.txt does not list what was installed: $(cat "$manifest")"

# The manifests and the records, read by the installed layout: each
# program's manifest names its own bundle, all of the build's flavour; each
# record lists the three bundles with the digests of what lies beside it.
python3 - "$folder" "$app_id" "$group" "$environment" >"$work/records.out" 2>&1 <<'EOF' ||
import hashlib, json, os, sys
folder, app, group, environment = sys.argv[1:]
bundles = {"": (app, "riduve"), "fs": (app + ".fs", "riduve-fs"), "finder": (app + ".finder", "riduve-sidebar")}
problems = []
builds = set()
for sub, (identifier, program) in bundles.items():
    manifest = json.load(open(os.path.join(folder, sub, "riduve-bundle.json")))
    for key, want in (("CFBundleIdentifier", identifier), ("RiduveGroup", group),
                      ("RiduveServiceEnvironment", environment), ("RiduveHostBundleIdentifier", app)):
        if manifest.get(key) != want:
            problems.append(f"the manifest in '{sub}' has {key} {manifest.get(key)!r}, not {want!r}")
    builds.add(manifest.get("CFBundleVersion"))
if len(builds) != 1:
    problems.append(f"the manifests have the build numbers {sorted(builds)}")
for sub in bundles:
    at = os.path.join(folder, sub)
    components = json.load(open(os.path.join(at, "riduve-install.json")))["components"]
    listed = {c["id"]: c for c in components}
    if len(listed) != len(components) or set(listed) != {identifier for identifier, _ in bundles.values()}:
        problems.append(f"the record in '{sub}' lists {[c['id'] for c in components]}")
        continue
    for bundle, (identifier, program) in bundles.items():
        component = listed[identifier]
        executable = os.path.normpath(os.path.join(at, component["executable"]))
        if executable != os.path.join(folder, bundle, program):
            problems.append(f"the record in '{sub}' puts {identifier} at {component['executable']}")
        elif component["sha256"] != hashlib.sha256(open(executable, "rb").read()).hexdigest():
            problems.append(f"the record in '{sub}' gives {identifier} a digest other than its installed executable's")
        if component["build"] not in builds:
            problems.append(f"the record in '{sub}' gives {identifier} the build {component['build']}")
sys.exit("\n".join(problems) or None)
EOF
  fail "the manifests or records: $(cat "$work/records.out")"

# --- The installed programs --------------------------------------------------

mkdir -p "$home/data" "$home/config"
# The user's environment (the variables of a desktop session removed), with
# the installation's bin/ first on the PATH. A program started in the
# background through it is the process $! names.
user_env=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u RIDUVE_LAUNCH_REASON HOME="$home"
  XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" QT_QPA_PLATFORM=offscreen PATH="$root/bin:$PATH")
on() { "${user_env[@]}" "$@"; }
on riduve-account --help >"$work/help.out" 2>&1 || fail "the installed riduve-account --help: $(cat "$work/help.out")"

if [[ $flavour != development ]]; then
  echo "the $flavour flavour's programs need the real service: they are not run against the development service"
  finish riduve-install
fi

start_devservice "$service" 8793
on timeout "$step_limit" riduve-account create --voucher "$VOUCHER" >"$work/create.out" 2>"$work/create.err" ||
  { fail "the installed riduve-account create: $(cat "$work/create.err")"; finish riduve-install; }
on timeout "$step_limit" riduve-account status >"$work/status.out" 2>&1 ||
  fail "the installed riduve-account status: $(cat "$work/status.out")"

if ! command -v fusermount3 >/dev/null || ! { : <>/dev/fuse; } 2>/dev/null; then
  echo "SKIP (the mounts): no usable /dev/fuse or fusermount3"
  [[ $failures -eq 0 ]] && exit 77
  finish riduve-install
fi

# The marker an update to this very installation leaves: the installation's
# own record, "complete". The daemon starts only when its digest in it is
# its own; the application finds nothing to recover and keeps it as it is.
python3 - "$folder" "$app_id" "$group" "$environment" >"$work/marker.json" <<'EOF'
import json, os, sys
folder, app, group, environment = sys.argv[1:]
record = json.load(open(os.path.join(folder, "riduve-install.json")))
build = json.load(open(os.path.join(folder, "riduve-bundle.json")))["CFBundleVersion"]
digests = {c["id"]: c["sha256"] for c in record["components"]}
print(json.dumps({"version": 1, "path": os.path.realpath(folder), "bundle": app, "build": build, "group": group,
                  "environment": environment, "digests": digests, "phase": "complete", "targetBuild": build},
                 sort_keys=True, separators=(",", ":")), end="")
EOF
install -m 600 "$work/marker.json" "$container/riduve-update-armed.json"

# The installed tool's way: mount, write, sync, unmount.
on timeout "$step_limit" riduve-account mount >"$work/mount.out" 2>&1 ||
  { fail "the installed riduve-account mount: $(cat "$work/mount.out")"; finish riduve-install; }
echo "from the installed riduve-account" >"$volume/tool.txt" || fail "writing into the volume the tool mounted"
on timeout "$step_limit" riduve-account sync >"$work/sync.out" 2>&1 || fail "the installed riduve-account sync: $(cat "$work/sync.out")"
on timeout "$step_limit" riduve-account unmount >"$work/unmount.out" 2>&1 ||
  fail "the installed riduve-account unmount: $(cat "$work/unmount.out")"
mounted "$volume" && fail "the volume is still mounted after the tool's unmount"

# The installed application, started from bin/ as a user starts it: it
# connects by itself, mounts, uploads a file copied into its volume and quits.
"${user_env[@]}" "$root/bin/riduve" >"$work/app.out" 2>&1 &
app_pid=$!
wait_for "the application's mount" 'mounted "$volume" || ! kill -0 "$app_pid" 2>/dev/null'
mounted "$volume" ||
  { fail "the installed application did not mount the volume: $(cat "$work/app.out")"; finish riduve-install; }
echo "from the installed application" >"$volume/application.txt" || fail "writing into the application's volume"
on timeout "$step_limit" riduve-account sync >"$work/sync.out" 2>&1 ||
  fail "the upload of the application's file (riduve-account sync): $(cat "$work/sync.out")"
quits_on_sigterm "" "$work/app.out" || finish riduve-install

cmp -s "$work/marker.json" "$container/riduve-update-armed.json" ||
  fail "the application changed the update marker: $(cat "$container/riduve-update-armed.json")"
python3 - "$work/marker.json" "$container/manual-update-ready.json" >"$work/manual.out" 2>&1 <<'EOF' ||
import json, sys
marker, manual = (json.load(open(path)) for path in sys.argv[1:])
del marker["phase"], marker["targetBuild"]
if manual != marker:
    print(f"the quit recorded {manual}")
    sys.exit(1)
EOF
  fail "the manual-update record is not the installation's: $(cat "$work/manual.out")"

finish riduve-install
