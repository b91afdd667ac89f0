#!/usr/bin/python3
"""Plain TCP bridge from Unix sockets, for the Kafka TLS rig.

    unix_bridge.py PATH=HOST:PORT ...

Listens on each Unix socket PATH and forwards every connection to HOST:PORT, byte for byte in
both directions. Prints "ready" once every socket listens. Runs until killed.
"""
import asyncio
import sys


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()


async def main():
    servers = []
    for arg in sys.argv[1:]:
        path, target = arg.split("=", 1)
        host, port = target.rsplit(":", 1)

        async def handle(reader, writer, host=host, port=int(port)):
            try:
                up_reader, up_writer = await asyncio.open_connection(host, port)
            except OSError:
                writer.close()
                return
            await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

        servers.append(await asyncio.start_unix_server(handle, path))
    print("ready", flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
