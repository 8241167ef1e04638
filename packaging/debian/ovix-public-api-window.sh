#!/bin/sh
# The server with its control window, started by a user of the desktop. Without --config it reads
# the user's own settings, ~/.config/ovix-public-api/OvixPublicAPI.ini, when that file is there
# (the service's configuration in /etc is for the service's group only).
set -e
program=/usr/lib/ovix-public-api-window/OvixPublicAPIApplication
for argument in "$@"; do
  case $argument in
    --config|--config=*|--help|-h|--version) exec "$program" "$@" ;;
  esac
done
config="${XDG_CONFIG_HOME:-$HOME/.config}/ovix-public-api/OvixPublicAPI.ini"
if [ -f "$config" ]; then
  exec "$program" --config "$config" "$@"
fi
exec "$program" "$@"
