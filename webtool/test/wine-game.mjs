// The stand-in game under Wine for the browser tests and measurements that talk to the real
// module: a network namespace of its own, a Wine server of its own, and the game's command pipe.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { WEBTOOL } from './support.mjs';

// The page is opened before the game and tries the module's four ports, so no other module may
// listen on them: tests that run beside this one start stand-ins too. So these run in a network
// namespace of their own, with a Wine server of their own (Wine's sockets are made by the server,
// so they live in the server's namespace); the X display is reached through its file. This runs
// the script again inside such a namespace (and exits with its status) unless it is in one.
export function enterOwnNetworkNamespace(args) {
  if (process.env.SABLETINT_WEBTOOL_NETNS) return;
  const flags = [['-n'], ['-rn']].find((f) => spawnSync('unshare', [...f, 'true'], { stdio: 'ignore' }).status === 0);
  if (!flags) {
    console.log('SKIPPED: no network namespace of its own could be made (unshare -n)');
    process.exit(77);
  }
  const inner = `ip link set lo up && exec "${process.execPath}" "${process.argv[1]}" ${args.map((a) => `"${a}"`).join(' ')}`;
  const r = spawnSync('unshare', [...flags, 'sh', '-c', inner], { stdio: 'inherit', env: { ...process.env, SABLETINT_WEBTOOL_NETNS: '1' } });
  process.exit(r.status ?? 1);
}

const WINE_RUN = path.resolve(WEBTOOL, '..', 'script', 'wine-run');
const WINESERVER = path.join(path.dirname(process.env.SABLETINT_WINE || '/usr/lib/wine/wine64'), 'wineserver');

// A prefix of our own, hard-linked from the shared one (the registry files copied, since the
// server writes them), so that the first Wine program here starts a server in this namespace.
// That first program is an idle one with no output, which the prefix's system processes inherit.
export function ownWine() {
  const shared = process.env.SABLETINT_WINEPREFIX || process.env.WINEPREFIX || path.resolve(WEBTOOL, '..', 'build', 'wineprefix');
  // Beside the shared one: hard links cannot cross file systems, and /tmp may be another one.
  fs.mkdirSync(path.dirname(shared), { recursive: true });
  const prefix = fs.mkdtempSync(path.join(path.dirname(shared), 'wineprefix-webtool-'));
  fs.rmdirSync(prefix);
  if (fs.existsSync(path.join(shared, '.sabletint-ready'))) {
    spawnSync('cp', ['-al', shared, prefix]);
    for (const reg of ['system.reg', 'user.reg', 'userdef.reg']) {
      const f = path.join(prefix, reg);
      if (fs.existsSync(f)) fs.writeFileSync(f + '.copy', fs.readFileSync(f)), fs.renameSync(f + '.copy', f);
    }
  }
  process.env.SABLETINT_WINEPREFIX = prefix;
  process.env.WINEPREFIX = prefix;
  const idle = spawn(WINE_RUN, ['cmd'], { stdio: ['pipe', 'ignore', 'ignore'] });
  return {
    end() {
      idle.stdin.end();
      spawnSync(WINESERVER, ['-k'], { env: process.env, stdio: 'ignore' });
      fs.rmSync(prefix, { recursive: true, force: true });
    },
  };
}

export const DEFAULT_PORTS = [47820, 47821, 47822, 47823];
// Bounds for waiting on the game, not timings under test: Wine's first start and the module's
// wait for the game window come before the link listens.
export const LINK_WAIT_MS = 180000;
export const COMMAND_WAIT_MS = 120000;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The stand-in with a pipe on its standard input; one reply line per command line.
export class Standin {
  constructor(dir, exeArg, moduleArg) {
    this.dir = dir;
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(exeArg, path.join(dir, 'standin.exe'));
    fs.copyFileSync(moduleArg, path.join(dir, 'Sabletint.dlp'));
    this.lines = [];
    this.waiters = [];
    this.exited = null;
    this.child = spawn(WINE_RUN, [path.join(dir, 'standin.exe')], { cwd: dir, stdio: ['pipe', 'pipe', 'pipe'] });
    let rest = '';
    this.child.stdout.on('data', (d) => {
      rest += d.toString('latin1');
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        const line = rest.slice(0, nl).replace(/\r$/, '');
        rest = rest.slice(nl + 1);
        // Only the game's replies count; anything else Wine prints is not one.
        if (/^(ok\b|error: )/.test(line)) this.#deliver(line);
      }
    });
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr = (this.stderr + d.toString('latin1')).slice(-4000); });
    this.child.stdin.on('error', () => {});
    this.child.on('exit', (code) => {
      this.exited = code ?? -1;
      for (const w of this.waiters.splice(0)) w(null);
    });
  }

  #deliver(line) {
    const w = this.waiters.shift();
    if (w) w(line);
    else this.lines.push(line);
  }

  async command(line) {
    if (this.exited !== null) throw new Error(`the stand-in has ended (exit ${this.exited}) before "${line}"; stderr: ${this.stderr}`);
    this.child.stdin.write(line + '\n');
    const reply = this.lines.length ? this.lines.shift() : await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), COMMAND_WAIT_MS);
      this.waiters.push((l) => { clearTimeout(timer); resolve(l); });
    });
    if (reply === null) throw new Error(`no reply to "${line}"; stderr: ${this.stderr}`);
    return reply;
  }

  async ok(line) {
    const reply = await this.command(line);
    assert.match(reply, /^ok\b/, `${line}: ${reply}`);
    return reply.slice(2).trim();
  }

  async quit() {
    if (this.exited !== null) return;
    try {
      await Promise.race([this.command('quit'), sleep(15000)]);
    } catch { /* ended meanwhile */ }
    for (let i = 0; i < 100 && this.exited === null; i++) await sleep(100);
    await this.kill();
  }

  // The game gone at once, as when it crashes: the Wine process is the Windows process.
  async kill() {
    if (this.exited === null) this.child.kill('SIGKILL');
    for (let i = 0; i < 100 && this.exited === null; i++) await sleep(100);
    this.child.stdout.destroy();
    this.child.stderr.destroy();
  }
}

export function readLog(dir) {
  try {
    return fs.readFileSync(path.join(dir, 'Sabletint_probe.log'), 'latin1');
  } catch {
    return '';
  }
}
