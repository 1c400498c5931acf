: # filled in below
