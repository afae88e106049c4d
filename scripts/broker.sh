# Local RabbitMQ for tests and the local run. Source this file, then call
# broker_start; broker_stop stops only a broker that broker_start started.
# Exports TESSEL_TEST_AMQP_URL and TESSEL_RMQCTL. A broker started here
# listens on the loopback address only: AMQP, the Erlang distribution port
# (TESSEL_BROKER_PORT + 20000), the port mapper (epmd, when it starts one)
# and the command-line tools' own distribution ports.

TESSEL_BROKER_NODE=${TESSEL_BROKER_NODE:-tessel-local@localhost}
TESSEL_BROKER_PORT=${TESSEL_BROKER_PORT:-5672}
_tessel_broker_started=""
_tessel_epmd_started=""

_broker_answers() {
  (exec 3<>/dev/tcp/127.0.0.1/"$TESSEL_BROKER_PORT") 2>/dev/null
}

broker_start() {
  export TESSEL_TEST_AMQP_URL="amqp://guest:guest@127.0.0.1:${TESSEL_BROKER_PORT}/%2F"
  if _broker_answers; then
    echo "broker: using the broker that answers on 127.0.0.1:${TESSEL_BROKER_PORT}"
    export TESSEL_RMQCTL=${TESSEL_RMQCTL:-rabbitmqctl}
    return 0
  fi
  local base
  base=$(mktemp -d /tmp/tessel-broker-XXXXXX)
  echo '[].' > "$base/enabled_plugins"
  # A port mapper that answers (on ERL_EPMD_PORT, default 4369) is used as it is.
  epmd -names >/dev/null 2>&1 || _tessel_epmd_started=1
  local loopback="-kernel inet_dist_use_interface {127,0,0,1}"
  export ERL_EPMD_ADDRESS=127.0.0.1 \
         RABBITMQ_MNESIA_BASE="$base/mnesia" RABBITMQ_LOG_BASE="$base/log" \
         RABBITMQ_NODENAME="$TESSEL_BROKER_NODE" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
         RABBITMQ_NODE_PORT="$TESSEL_BROKER_PORT" RABBITMQ_DIST_PORT=$((TESSEL_BROKER_PORT + 20000)) \
         RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="$loopback" RABBITMQ_CTL_ERL_ARGS="$loopback" \
         RABBITMQ_PID_FILE="$base/pid" RABBITMQ_ENABLED_PLUGINS_FILE="$base/enabled_plugins" \
         RABBITMQ_CONFIG_FILE="$base/rabbitmq"
  /usr/lib/rabbitmq/bin/rabbitmq-server >"$base/server.log" 2>&1 &
  if ! /usr/lib/rabbitmq/bin/rabbitmqctl -q -n "$TESSEL_BROKER_NODE" wait "$base/pid" --timeout 120 >/dev/null; then
    echo "broker: RabbitMQ did not start; its log:" >&2
    tail -n 40 "$base/server.log" >&2 || true
    return 1
  fi
  _tessel_broker_started="$base"
  export TESSEL_RMQCTL="/usr/lib/rabbitmq/bin/rabbitmqctl -q -n $TESSEL_BROKER_NODE"
  echo "broker: started RabbitMQ node $TESSEL_BROKER_NODE on 127.0.0.1:${TESSEL_BROKER_PORT}"
}

broker_stop() {
  if [ -n "$_tessel_broker_started" ]; then
    /usr/lib/rabbitmq/bin/rabbitmqctl -q -n "$TESSEL_BROKER_NODE" stop >/dev/null 2>&1 || true
    rm -rf "$_tessel_broker_started"
    _tessel_broker_started=""
    echo "broker: stopped"
  fi
  if [ -n "$_tessel_epmd_started" ]; then
    epmd -kill >/dev/null 2>&1 || true
    _tessel_epmd_started=""
  fi
}
