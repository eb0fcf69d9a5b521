-- Turns its node around the vertical axis and, once, loads the badge image
-- that no link of the project reaches: it is found by its path.
local Spin = Class.new(Entity)

Spin:addProperty("speed", Property.Number, 45)
Spin:addProperty("badgePath", Property.String, "/resources/textures/badge")

function Spin:init()
  self.angle = 0
  local loader = require "engine/loader"
  loader.loadImage(self.badgePath):next(function(image)
    print("Spin: loaded " .. self.badgePath)
  end)
end

function Spin:update()
  self.angle = (self.angle + self.speed / 60) % 360
  self.node:rotate(0, self.angle, 0)
end

return Spin
