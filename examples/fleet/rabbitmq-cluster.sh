#!/bin/sh
# A two-node RabbitMQ cluster with its MQTT plugin on this machine, to try a
# clustered fleet (Debian: rabbitmq-server). Each node keeps its data, logs
# and pid file under the directory given; both listen on this machine only
# and take MQTT clients without a password (as mosquitto.conf does).
#   examples/fleet/rabbitmq-cluster.sh start <directory>   both nodes, b joined to a
#   examples/fleet/rabbitmq-cluster.sh stop <directory>    both nodes
# Ports, from the environment: MQTT_PORTS (1883 1884), AMQP_PORTS
# (5672 5673), DIST_PORTS (25672 25673), ERL_EPMD_PORT (4369). The robots
# name both nodes: broker=localhost:1883,localhost:1884.
set -eu
command=${1:?usage: rabbitmq-cluster.sh start|stop <directory>}
base=${2:?usage: rabbitmq-cluster.sh start|stop <directory>}
MQTT_PORTS=${MQTT_PORTS:-1883 1884}
AMQP_PORTS=${AMQP_PORTS:-5672 5673}
DIST_PORTS=${DIST_PORTS:-25672 25673}
export ERL_EPMD_PORT=${ERL_EPMD_PORT:-4369}
bin=/usr/lib/rabbitmq/bin
# The nodes and rabbitmqctl share the cookie in $HOME.
export HOME="$base"

nth() { echo "$2" | cut -d' ' -f"$1"; }

node_environment() {  # node index (1 or 2)
  name=$(nth "$1" "a b")
  dir="$base/$name"
  export RABBITMQ_NODENAME="dravon-$name@localhost" RABBITMQ_NODE_PORT=$(nth "$1" "$AMQP_PORTS") \
    RABBITMQ_DIST_PORT=$(nth "$1" "$DIST_PORTS") RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" \
    RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" \
    RABBITMQ_ENABLED_PLUGINS=rabbitmq_mqtt RABBITMQ_PID_FILE="$dir/pid" \
    RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config" RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
}

case "$command" in
start)
  mkdir -p "$base"
  if [ ! -f "$base/.erlang.cookie" ]; then
    (umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$base/.erlang.cookie")
    chmod 400 "$base/.erlang.cookie"
  fi
  for index in 1 2; do
    node_environment $index
    mkdir -p "$dir"
    cat > "$dir/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$RABBITMQ_NODE_PORT
mqtt.listeners.tcp.default = 127.0.0.1:$(nth $index "$MQTT_PORTS")
mqtt.allow_anonymous = true
mqtt.tcp_listen_options.nodelay = true
CONF
    "$bin/rabbitmq-server" > "$dir/out.log" 2>&1 &
  done
  for index in 1 2; do
    node_environment $index
    "$bin/rabbitmqctl" -q -n "$RABBITMQ_NODENAME" wait "$RABBITMQ_PID_FILE" --timeout 120 > /dev/null
  done
  "$bin/rabbitmqctl" -q -n dravon-b@localhost stop_app
  "$bin/rabbitmqctl" -q -n dravon-b@localhost join_cluster dravon-a@localhost
  "$bin/rabbitmqctl" -q -n dravon-b@localhost start_app
  echo "cluster of dravon-a@localhost and dravon-b@localhost, MQTT on ports $(nth 1 "$MQTT_PORTS") and $(nth 2 "$MQTT_PORTS")"
  ;;
stop)
  for index in 1 2; do
    node_environment $index
    "$bin/rabbitmqctl" -q -n "$RABBITMQ_NODENAME" stop > /dev/null 2>&1 || true
  done
  # The port mapper the nodes started stays behind them otherwise.
  epmd -port "$ERL_EPMD_PORT" -kill > /dev/null 2>&1 || true
  ;;
*)
  echo "usage: rabbitmq-cluster.sh start|stop <directory>" >&2
  exit 1
  ;;
esac
