-- What OBS calls, the same on every system: the part above, which the
-- program writes for this system, gives running() and start().

function script_description()
  return "<b>Lagwell</b><br>Starts Lagwell with OBS and closes it when OBS closes."
end

function script_properties()
  local props = obs.obs_properties_create()
  obs.obs_properties_add_button(props, "start_now", "Open Lagwell (starts it if it isn't running)", function()
    start(nil)
    return false
  end)
  obs.obs_properties_add_button(props, "close_now", "Close Lagwell (not while streaming)", function()
    if running() then start("lagwell:close") end
    return false
  end)
  return props
end

function script_load(settings)
  if not running() then start("lagwell:obs") end
  obs.obs_frontend_add_event_callback(function(event)
    -- A stream still playing out its delay is not cut: Lagwell closes once it is over.
    if event == obs.OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN and running() then start("lagwell:quit") end
  end)
end
