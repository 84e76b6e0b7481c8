#!/usr/bin/env bash
# Three hosts on this machine: network namespaces joined by a bridge in a fourth one, with
# addresses 10.213.0.1-3/24, and an rsh agent that starts a command "on a host" by running it in
# that host's namespace. Every rank then reaches the others over TCP only.
#
#   netns_hosts.sh up DIR     makes the namespaces; writes DIR/hosts, DIR/agent, DIR/names
#   netns_hosts.sh down DIR   removes what up made (also after a partial up)
#   netns_hosts.sh check      status 0 when namespaces can be made here, else the reason
set -euo pipefail
net=10.213.0

check() {
    [ "$(id -u)" = 0 ] || { echo "not root"; return 1; }
    command -v ip >/dev/null || { echo "no ip command (iproute2)"; return 1; }
    local probe=mervampi-probe-$$
    ip netns add "$probe" 2>/dev/null || { echo "network namespaces cannot be made here"; return 1; }
    ip netns delete "$probe"
}

up() {
    local dir=$1 tag=mervampi-$$
    mkdir -p "$dir"
    echo "$tag" >"$dir/names"
    ip netns add "$tag-sw"
    ip -n "$tag-sw" link add br0 type bridge
    ip -n "$tag-sw" link set br0 up
    : >"$dir/hosts"
    for i in 1 2 3; do
        ip netns add "$tag-h$i"
        ip link add "mpv$$h$i" type veth peer name "mpw$$h$i"
        ip link set "mpv$$h$i" netns "$tag-h$i"
        ip link set "mpw$$h$i" netns "$tag-sw"
        ip -n "$tag-sw" link set "mpw$$h$i" master br0 up
        ip -n "$tag-h$i" link set "mpv$$h$i" name eth0
        ip -n "$tag-h$i" addr add "$net.$i/24" dev eth0
        ip -n "$tag-h$i" link set eth0 up
        ip -n "$tag-h$i" link set lo up
        echo "$net.$i slots=1" >>"$dir/hosts"
    done
    cat >"$dir/agent" <<AGENT
#!/bin/sh
# rsh agent: the host is one of $net.1-3, the rest a command line for a shell.
host=\$1
shift
exec ip netns exec "$tag-h\${host##*.}" sh -c "\$*"
AGENT
    chmod +x "$dir/agent"
    # The bridge runs no spanning tree, so its ports forward as soon as they are up.
}

down() {
    local dir=$1 tag
    [ -f "$dir/names" ] || return 0
    tag=$(cat "$dir/names")
    for ns in "$tag-h1" "$tag-h2" "$tag-h3" "$tag-sw"; do
        ip netns delete "$ns" 2>/dev/null || true
    done
}

case ${1:-} in
    check) check ;;
    up) up "$2" ;;
    down) down "$2" ;;
    *) echo "usage: $0 check | up DIR | down DIR" >&2; exit 2 ;;
esac
