-- Runs Lua programs written elsewhere inside the VM, to show that it is a
-- complete Lua 5.4: luaunit's own test suite, dkjson's test program, and
-- lua-MessagePack 0.5.2 compared byte for byte with the VM's native packer.
-- The host hands out the program texts through the synchronous message path
-- ("corpus.text") and the libraries through require.

-- The programs write their reports to io.stdout; the VM has no io library.
local report = {}
local function writer(self, ...)
  for i = 1, select('#', ...) do report[#report + 1] = tostring((select(i, ...))) end
  return self
end
io = {
  stdout = { write = writer, flush = function() end },
  stderr = { write = writer, flush = function() end },
  write = function(...) return writer(nil, ...) end,
  open = function() return nil, 'no files in the VM' end,
}

local function program(name, chunkname)
  local text = sendMessage('corpus.text', name)
  assert(text, 'no text for ' .. name)
  return assert(load(text, '=' .. chunkname))
end

function __luaunit()
  -- Its own checks expect the file where it lives upstream, test/.
  program('test_luaunit.lua', 'test/test_luaunit.lua')()
  local lu = require('luaunit')
  local runner = lu.LuaUnit.new()
  runner:setOutputType('text')
  runner:runSuite()
  local r = runner.result
  print(string.format('luaunit: %d run, %d passed, %d failed, %d errors',
    r.runCount, r.successCount, r.failureCount, r.errorCount))
  for _, node in ipairs(r.notSuccess or {}) do
    print('not ok: ' .. tostring(node.testName) .. ': ' .. tostring(node.msg))
  end
end

function __dkjson()
  -- Apart from a few lines that show how it encodes odd tables and numbers,
  -- it prints only failed checks (and a note when the test locale is missing).
  program('jsontest.lua', 'jsontest.lua')()
  print('dkjson: done')
end

local function deepEqual(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) == 'number' then
    if a ~= a then return b ~= b end
    return a == b and math.type(a) == math.type(b)
  end
  if type(a) ~= 'table' then return a == b end
  for k, v in pairs(a) do if not deepEqual(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end

function __msgpack()
  local mp = require('MessagePack')
  local native = require('vm.msgpack')
  local values = {
    true, false, 0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295, 4294967296,
    -1, -32, -33, -128, -129, -32768, -32769, -2147483648, -2147483649,
    math.maxinteger, math.mininteger, 0.5, -1.25, 1e300, 1 / 0, -1 / 0, 0 / 0, 2.0 ^ 53, -0.0,
    '', 'a', string.rep('x', 31), string.rep('x', 32), string.rep('y', 255), string.rep('z', 256),
    string.rep('w', 70000), '\0\255\128', {}, { 1, 2, 3 }, { 1, nil, 3 }, { a = 1 }, { 1, 2, x = 3 },
    { [1.5] = 1 }, { [0] = 'zero' }, { [-1] = 1 }, { {}, { {} } }, { [true] = false },
  }
  local big = {}
  for i = 1, 70000 do big[i] = i % 300 end
  values[#values + 1] = big
  local bigmap = {}
  for i = 1, 20 do bigmap['k' .. i] = i end
  values[#values + 1] = bigmap
  -- Random nested values from a fixed seed.
  math.randomseed(20240601)
  local function random(depth)
    local r = math.random(1, depth > 3 and 6 or 8)
    if r == 1 then return math.random(-2 ^ 40, 2 ^ 40)
    elseif r == 2 then return math.random() * 1e6 - 5e5
    elseif r == 3 then return math.random(0, 1) == 1
    elseif r == 4 then return string.rep(string.char(math.random(0, 255)), math.random(0, 40))
    elseif r == 5 then return math.random(-40, 200)
    elseif r == 6 then return ('s' .. math.random(1, 1000))
    elseif r == 7 then
      local t = {}
      for i = 1, math.random(0, 20) do t[i] = random(depth + 1) end
      return t
    else
      local t = {}
      for _ = 1, math.random(0, 20) do t['k' .. math.random(1, 50)] = random(depth + 1) end
      return t
    end
  end
  for _ = 1, 3000 do values[#values + 1] = random(0) end

  local checked, mismatches = 0, 0
  for i, v in ipairs(values) do
    local a, b = mp.pack(v), native.pack(v)
    checked = checked + 1
    if a ~= b then
      mismatches = mismatches + 1
      if mismatches <= 5 then print('pack differs for value ' .. i) end
    elseif not deepEqual(native.unpack(a), mp.unpack(a)) then
      mismatches = mismatches + 1
      if mismatches <= 5 then print('unpack differs for value ' .. i) end
    end
  end
  -- Forms the library's packer never writes but its unpacker reads.
  local forms = {
    '\217\3abc', '\196\2\0\1', '\197\0\1z', '\198\0\0\0\1z', '\202\63\192\0\0', '\203\64\9\33\251\84\68\45\24',
    '\204\200', '\205\1\0', '\206\0\1\0\0', '\207\255\255\255\255\255\255\255\255', '\208\128', '\209\128\0',
    '\210\128\0\0\0', '\211\128\0\0\0\0\0\0\0', '\212\1\2', '\199\2\5ab', '\146\212\1\2\1', '\220\0\2\1\2',
    '\222\0\1\161a\192', '\130\192\1\161b\2', '\129\203\127\248\0\0\0\0\0\0\1', '\192', '\194', '\195', '\224',
  }
  for i, s in ipairs(forms) do
    checked = checked + 1
    local ok1, v1 = pcall(mp.unpack, s)
    local ok2, v2 = pcall(native.unpack, s)
    if ok1 ~= ok2 or (ok1 and not deepEqual(v1, v2)) then
      mismatches = mismatches + 1
      print('unpack differs for form ' .. i)
    end
  end
  -- Broken input fails in both.
  for i, s in ipairs({ '\218\0\9abc', '\147\1', '\1\2', '\193', '' }) do
    checked = checked + 1
    local ok1 = pcall(mp.unpack, s)
    local ok2 = pcall(native.unpack, s)
    if ok1 or ok2 then
      mismatches = mismatches + 1
      print('broken input ' .. i .. ' accepted')
    end
  end
  print(string.format('msgpack: %d checked, %d differ', checked, mismatches))
end
