#!/usr/bin/env bash
# A single-node OpenStack Swift with its S3 layer on 127.0.0.1, for the object-store tests and for
# trying `localreplay ship` by hand:
#
#   eval "$(scripts/object-store.sh start)"   # prints LOCALREPLAY_S3_ENDPOINT=... and the credentials
#   scripts/object-store.sh stop
#
# One replica on a folder as its device, tempauth with one fresh random user, the s3api middleware
# (region us-east-1, path-style and virtual-host addressing under localhost). Everything lives in
# one state folder (LOCALREPLAY_OBJECT_STORE_DIR, default build/object-store): configuration, rings,
# the device, logs and the servers' process ids; `stop` ends exactly those processes and removes
# the folder. Ports are free ones chosen at start. `start` returns only once every server listens
# and a full S3 round trip (make a bucket, put, get back, compare, delete) has worked: until then
# the proxy may count a server that is still starting as failed and keep avoiding it for a minute.
# Progress goes to stderr; stdout holds only the assignments.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE=${LOCALREPLAY_OBJECT_STORE_DIR:-$ROOT/build/object-store}
# Swift is Debian's Python package: its own interpreter, whatever python3 comes first on PATH.
PYTHON=/usr/bin/python3
REGION=us-east-1
ACCOUNT=localreplay
USER_NAME=ship

say() { echo "object-store: $*" >&2; }

usage() {
	echo "usage: $0 start|stop" >&2
	exit 2
}

# The process ids this script started, one a line.
stop_servers() {
	local pid
	if [[ -f $STATE/pids ]]; then
		while read -r pid; do
			[[ -n $pid ]] && kill "$pid" 2>/dev/null || true
		done <"$STATE/pids"
		# Give them a moment to go, then end what is left.
		for _ in $(seq 1 50); do
			local alive=0
			while read -r pid; do
				[[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && alive=1
			done <"$STATE/pids"
			[[ $alive -eq 0 ]] && break
			sleep 0.1
		done
		while read -r pid; do
			[[ -n $pid ]] && kill -9 "$pid" 2>/dev/null || true
		done <"$STATE/pids"
	fi
}

free_ports() {
	# Binds N sockets at once so the ports differ, then lets them go.
	"$PYTHON" - "$1" <<-'EOF'
		import socket, sys
		socks = []
		for _ in range(int(sys.argv[1])):
		    s = socket.socket()
		    s.bind(("127.0.0.1", 0))
		    socks.append(s)
		print(" ".join(str(s.getsockname()[1]) for s in socks))
	EOF
}

port_open() {
	"$PYTHON" - "$1" <<-'EOF'
		import socket, sys
		s = socket.socket()
		s.settimeout(0.5)
		sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0 else 1)
	EOF
}

write_server_conf() {
	local kind=$1 port=$2
	cat >"$STATE/etc/$kind-server.conf" <<-EOF
		[DEFAULT]
		swift_dir = $STATE/etc
		devices = $STATE/srv
		mount_check = false
		bind_ip = 127.0.0.1
		bind_port = $port
		workers = 0
		user = $(id -un)
		log_level = WARNING

		[pipeline:main]
		pipeline = $kind-server

		[app:$kind-server]
		use = egg:swift#$kind
	EOF
}

# curl signs with SigV4 itself. tempauth's access keys hold a colon (account:user), which curl's
# --user would take for the end of the name, so the credentials travel in the URL, percent-encoded,
# in a configuration on stdin: the secret never stands on a command line that others can read.
s3_curl() {
	local path=$1
	shift
	printf 'url = "http://%s:%s@%s%s"\n' "${ACCESS_KEY//:/%3A}" "$SECRET_KEY" "${ENDPOINT#http://}" "$path" |
		curl -sS -K - --aws-sigv4 "aws:amz:$REGION:s3" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
			--max-time 5 "$@"
}

round_trip() {
	local bucket=localreplay-ready
	local sample=$STATE/ready-sample
	head -c 4096 /dev/urandom >"$sample"
	s3_curl "/$bucket" -f -X PUT -o /dev/null || return 1
	s3_curl "/$bucket/ready" -f -X PUT --data-binary "@$sample" -o /dev/null || return 1
	s3_curl "/$bucket/ready" -f -o "$sample.back" || return 1
	cmp -s "$sample" "$sample.back" || return 1
	s3_curl "/$bucket/ready" -f -X DELETE -o /dev/null || return 1
}

start() {
	for program in swift-proxy-server swift-account-server swift-container-server swift-object-server swift-ring-builder memcached curl; do
		command -v "$program" >/dev/null 2>&1 || {
			say "'$program' is missing; run scripts/setup.sh as root (Debian's swift-proxy, swift-account, swift-container, swift-object, memcached)"
			exit 1
		}
	done
	if [[ -f $STATE/pids ]]; then
		say "stopping the servers left in $STATE"
		stop_servers
	fi
	rm -rf "$STATE"
	mkdir -p "$STATE/etc" "$STATE/srv/d1" "$STATE/log" "$STATE/run"
	: >"$STATE/pids"

	read -r PROXY_PORT ACCOUNT_PORT CONTAINER_PORT OBJECT_PORT CACHE_PORT < <(free_ports 5)
	ACCESS_KEY="$ACCOUNT:$USER_NAME"
	SECRET_KEY=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
	ENDPOINT="http://localhost:$PROXY_PORT"

	# The hash prefix and suffix only have to stay the same for the life of this store.
	cat >"$STATE/etc/swift.conf" <<-EOF
		[swift-hash]
		swift_hash_path_suffix = $(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
		swift_hash_path_prefix = localreplay

		[storage-policy:0]
		name = Policy-0
		default = yes
	EOF

	local kind port
	for kind in account container object; do
		case $kind in
			account) port=$ACCOUNT_PORT ;;
			container) port=$CONTAINER_PORT ;;
			object) port=$OBJECT_PORT ;;
		esac
		write_server_conf "$kind" "$port"
		# Part power 6 keeps the rings small; one replica, one zone, one device.
		swift-ring-builder "$STATE/etc/$kind.builder" create 6 1 1 >/dev/null
		swift-ring-builder "$STATE/etc/$kind.builder" add "r1z1-127.0.0.1:$port/d1" 100 >/dev/null
		swift-ring-builder "$STATE/etc/$kind.builder" rebalance >/dev/null
	done

	cat >"$STATE/etc/proxy-server.conf" <<-EOF
		[DEFAULT]
		swift_dir = $STATE/etc
		bind_ip = 127.0.0.1
		bind_port = $PROXY_PORT
		workers = 0
		user = $(id -un)
		log_level = WARNING

		[pipeline:main]
		pipeline = catch_errors gatekeeper proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server

		[app:proxy-server]
		use = egg:swift#proxy
		account_autocreate = true

		[filter:tempauth]
		use = egg:swift#tempauth
		user_${ACCOUNT}_${USER_NAME} = $SECRET_KEY .admin

		[filter:s3api]
		use = egg:swift#s3api
		location = $REGION
		storage_domain = localhost
		# Large replays are uploaded in parts of a few MiB.
		min_segment_size = 5242880

		# tempauth keeps its tokens in memcached, and refuses S3 requests without one.
		[filter:cache]
		use = egg:swift#memcache
		memcache_servers = 127.0.0.1:$CACHE_PORT

		[filter:catch_errors]
		use = egg:swift#catch_errors
		[filter:gatekeeper]
		use = egg:swift#gatekeeper
		[filter:proxy-logging]
		use = egg:swift#proxy_logging
		[filter:listing_formats]
		use = egg:swift#listing_formats
		[filter:copy]
		use = egg:swift#copy
		[filter:slo]
		use = egg:swift#slo
		[filter:dlo]
		use = egg:swift#dlo
	EOF
	chmod 600 "$STATE/etc/proxy-server.conf"

	setsid memcached -l 127.0.0.1 -p "$CACHE_PORT" -U 0 -m 16 -u "$(id -un)" </dev/null >"$STATE/log/memcached.log" 2>&1 &
	echo $! >>"$STATE/pids"
	# The storage servers first: the proxy must find them listening.
	for kind in account container object proxy; do
		# -v: the servers log to their log file here, not to syslog.
		setsid "swift-$kind-server" "$STATE/etc/$kind-server.conf" -v </dev/null >"$STATE/log/$kind.log" 2>&1 &
		echo $! >>"$STATE/pids"
	done

	local deadline=$((SECONDS + 60))
	for port in $CACHE_PORT $ACCOUNT_PORT $CONTAINER_PORT $OBJECT_PORT $PROXY_PORT; do
		until port_open "$port"; do
			if ((SECONDS > deadline)); then
				say "a server did not listen on port $port within 60 s; logs in $STATE/log"
				stop_servers
				exit 1
			fi
			sleep 0.1
		done
	done
	until round_trip 2>"$STATE/log/round-trip.log"; do
		if ((SECONDS > deadline)); then
			say "no S3 round trip within 60 s: $(tail -1 "$STATE/log/round-trip.log"); logs in $STATE/log"
			stop_servers
			exit 1
		fi
		sleep 0.2
	done
	say "Swift with S3 on $ENDPOINT (state in $STATE)"
	echo "LOCALREPLAY_S3_ENDPOINT=$ENDPOINT"
	echo "AWS_ACCESS_KEY_ID=$ACCESS_KEY"
	echo "AWS_SECRET_ACCESS_KEY=$SECRET_KEY"
	echo "AWS_REGION=$REGION"
	echo "export LOCALREPLAY_S3_ENDPOINT AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_REGION"
}

stop() {
	if [[ ! -d $STATE ]]; then
		return 0
	fi
	stop_servers
	rm -rf "$STATE"
	say "stopped"
}

[[ $# -eq 1 ]] || usage
case $1 in
	start) start ;;
	stop) stop ;;
	*) usage ;;
esac
