// SPDX-License-Identifier: MIT
import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { test } from 'node:test';

import { CommandError, findProgram, ProgramNotFoundError, Screen } from 'dovrin';

import { programs, tempDir } from './support';

// Catches the lookup order turned round, a named program passed over for another, and an error that does not say
// where it looked.
test('programs are found from the option, then the variable, then PATH', async (t) => {
  const dir = tempDir(t);
  const make = (name: string, mode: number) => {
    const file = path.join(dir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '#!/bin/sh\n', { mode });
    return file;
  };
  const option = make('opt/dovrin-rec', 0o755);
  const variable = make('var/dovrin-rec', 0o755);
  const onPath = make('bin/dovrin-rec', 0o755);
  const notExecutable = make('plain/dovrin-rec', 0o644);
  const emptyDir = path.join(dir, 'empty');
  fs.mkdirSync(emptyDir);
  const PATH = [emptyDir, path.dirname(onPath)].join(':');

  const cases: { name: string; given?: string; env: NodeJS.ProcessEnv; found?: string; tried?: RegExp[] }[] = [
    { name: 'option first', given: option, env: { DOVRIN_REC: variable, PATH }, found: option },
    { name: 'variable next', env: { DOVRIN_REC: variable, PATH }, found: variable },
    { name: 'PATH last', env: { PATH }, found: onPath },
    {
      name: 'a named program that cannot run',
      given: notExecutable,
      env: { PATH },
      tried: [/option .*plain\/dovrin-rec \(EACCES\)/],
    },
    { name: 'a variable naming a folder', env: { DOVRIN_REC: dir, PATH }, tried: [/DOVRIN_REC .* \(not a file\)/] },
    {
      name: 'nowhere',
      env: { PATH: emptyDir },
      tried: [/no option/, /DOVRIN_REC not set/, new RegExp(`PATH \\(${emptyDir}\\)`)],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      if (c.found) return assert.equal(findProgram('dovrin-rec', c.given, c.env), c.found);
      assert.throws(
        () => findProgram('dovrin-rec', c.given, c.env),
        (e: unknown) =>
          e instanceof ProgramNotFoundError &&
          c.tried!.every((re) => re.test(e.message)) &&
          e.tried.length === c.tried!.length,
      );
    });
  }
});

// Catches a missing program surfacing as an unhandled spawn error instead of a rejection that names the places.
test('a query without a program rejects naming where it looked', async () => {
  const screen = new Screen({ env: { PATH: '/nonexistent' } });
  await assert.rejects(
    screen.access(),
    (e: unknown) => e instanceof ProgramNotFoundError && /\/nonexistent/.test(e.message),
  );
});

// Catches a failing or garbled answer resolving, or rejecting without the status and standard error a host needs.
test('queries reject answers that are not what they should be', async (t) => {
  const cases: { name: string; recPath: string; query: (s: Screen) => Promise<unknown>; check: RegExp; status: number }[] =
    [
      { name: 'a usage error', recPath: programs.cam(), query: (s) => s.access(), check: /status 64/, status: 64 },
      { name: 'output that is not JSON', recPath: '/bin/echo', query: (s) => s.list(), check: /unreadable/, status: 0 },
      { name: 'JSON of another shape', recPath: programs.cam(), query: (s) => s.list(), check: /"granted"/, status: 0 },
    ];
  for (const c of cases) {
    await t.test(c.name, () =>
      assert.rejects(c.query(new Screen({ recPath: c.recPath })), (e: unknown) => {
        assert.ok(e instanceof CommandError, String(e));
        assert.match(e.message, c.check);
        assert.equal(e.status, c.status);
        if (c.status !== 0) assert.match(e.stderr, /dovrin-cam/);
        return true;
      }),
    );
  }
});
